// Drives relocation and installation inside the emulated recorder.
//   install_driver relocate [ARGS...]        relocates, then prints its executable and arguments
//   install_driver install PKG MASK [force]  installs the package's components selected by MASK;
//                                            INSTALL_FLASH_TOOL names another multi-call flash
//                                            tool for the partition writer (a failing one)
//   install_driver --layout KEY install ...  the same with the layout of another board family
// Any other first word runs the update executable's applets, so that a copy of this
// driver placed as /tmp/busybox serves the partition writer as well.
#include "flash/layout.h"
#include "flash/writer.h"
#include "package/crc.h"
#include "install/install.h"
#include "package/packet.h"
#include "unique_fd.h"
#include "update/entry.h"
#include "update/relaunch.h"
#include "build_config.h"
#include "install/job.h"
#include "install/plan.h"
#include "workdir.h"
#include "update_device.h"
#include "update_log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

int Relocate(int argc, char *argv[])
{
    // The program itself relocates before it opens its log; the test reads the messages there.
    if (UPDATE_OpenLog(UPDATE_LOG_PATH) != 0) {
        std::fprintf(stderr, "cannot open %s\n", UPDATE_LOG_PATH);
        return 2;
    }
    int iRet = RelocateUpdate(argv);
    char szExe[256] = {};
    ssize_t n = readlink("/proc/self/exe", szExe, sizeof(szExe) - 1);
    std::printf("relocate=%d\nexe=%s\n", iRet, n > 0 ? szExe : "?");
    for (int i = 0; i < argc; ++i) {
        std::printf("argv[%d]=%s\n", i, argv[i]);
    }
    return iRet;
}

std::uint32_t HeadCrc(const char *pszBinFile)
{
    UniqueFd fd(open(pszBinFile, O_RDONLY | O_CLOEXEC));
    char szHead[PACKET_HEAD_TEXT_SIZE] = {};
    if (!fd || pread(fd.get(), szHead, sizeof(szHead), 0) < 0) {
        return 0;
    }
    PACKET_HEAD_FIELDS_S stFields{};
    PACKET_SplitHead(szHead, sizeof(szHead), &stFields);
    return PACKET_CrcSumValue(stFields.szCrcSum);
}

int Install(int argc, char *argv[], int iLayout)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: install_driver [--layout KEY] install PKG MASK [force]\n");
        return 2;
    }
    const FLASH_LAYOUT_S *pstLayout = nullptr;
    if (FLASH_InitLayoutKey(iLayout, &pstLayout) != 0) {
        return 2;
    }
    if (UPDATE_OpenLog(UPDATE_LOG_PATH) != 0) {
        std::fprintf(stderr, "cannot open %s\n", UPDATE_LOG_PATH);
        return 2;
    }
    // The program itself only ever runs its own copy at /tmp/busybox.
    UPDATE_DEVICE_S stDevice{};
    stDevice.pszPartTool = std::getenv("INSTALL_FLASH_TOOL");
    const UpdateDeviceGuard device(stDevice);
    UPDATE_PARAM_S stParam{};
    stParam.usUpdateType = static_cast<std::uint16_t>(std::strtoul(argv[3], nullptr, 0));
    stParam.usForceFlag = argc > 4 && std::strcmp(argv[4], "force") == 0 ? 1 : 0;
    stParam.usRebootFlag = 0;

    std::uint32_t ulCount = 0;
    UniqueMalloc<SUB_IMAGE_S> pstDir(PACKET_ReadDirectory(argv[2], &ulCount));
    if (!pstDir) {
        std::printf("result=directory\n");
        return 2;
    }
    UPDATE_JOB_S stJob{};
    stJob.pstParam = &stParam;
    stJob.pstLayout = pstLayout;
    stJob.pszBinFile = argv[2];
    stJob.pstFileStruct = pstDir.get();
    stJob.ulSubImageCount = ulCount;
    stJob.ulHeadCrc = HeadCrc(argv[2]);
    stJob.pfnWorkDir = UPDATE_WorkDir;
    INSTALL_PLAN_S stPlan;
    int iRet = INSTALL_PlanRun(&stJob, &stPlan);
    if (iRet == 0) {
        stJob.pstPlan = &stPlan;
        iRet = UPDATE_UpdateComponents(&stJob);
    }
    UPDATE_RemoveWorkDir();
    std::fflush(stdout);
    std::printf("result=%d\n", iRet);
    UPDATE_CloseLog();
    return iRet == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc > 1 && std::strcmp(argv[1], "relocate") == 0) {
        return Relocate(argc, argv);
    }
    int iLayout = UPDATE_BOARD_FAMILY;
    if (argc > 3 && std::strcmp(argv[1], "--layout") == 0) {
        iLayout = std::atoi(argv[2]);
        argc -= 2;
        argv += 2;
    }
    if (argc > 1 && std::strcmp(argv[1], "install") == 0) {
        return Install(argc, argv, iLayout);
    }
    return UPDATE_Main(argc, argv) & 0xff;
}
