#include "relaunch.h"

#include "acquire/fetch.h"
#include "cmdline.h"
#include "flash_layout.h"
#include "package/binpath.h"
#include "package/crc.h"
#include "package/packet.h"
#include "package/signature.h"
#include "tmp_file.h"
#include "update_log.h"
#include "update_status.h"
#include "unique_fd.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::size_t LINK_BUF_SIZE = 64;

// Appends a piece only when it fits whole, so a long string loses trailing words, never parts of one.
bool AppendWhole(char *pszPara, std::string_view piece)
{
    std::size_t ulUsed = strnlen(pszPara, UPDATE_PARA_SIZE);
    if (ulUsed + piece.size() >= UPDATE_PARA_SIZE) {
        return false;
    }
    UPDATE_AppendText(pszPara, UPDATE_PARA_SIZE, piece);
    return true;
}

const char *UpdateTypeWord(std::uint32_t ulType)
{
    switch (ulType) {
    case UPDATE_TYPE_UIMAGE:
        return "uImage ";
    case UPDATE_TYPE_PROGRAM:
        return "program ";
    case UPDATE_TYPE_UBOOT:
        return "uboot ";
    case UPDATE_TYPE_CONFIG:
        return "config ";
    case UPDATE_TYPE_ACTIVEX:
        return "activex ";
    case UPDATE_TYPE_SLAVE_UBOOT:
        return "slaveuboot ";
    case UPDATE_TYPE_SLAVE_KERNEL:
        return "slavekernel ";
    case UPDATE_TYPE_SLAVE_PROGRAM:
        return "slaveprogram ";
    case UPDATE_TYPE_ALL:
        return "all ";
    default:
        return nullptr;
    }
}

// The expected package checksum from the head text of the package file.
int ReadHeadCrc(const char *pszBinFile, std::uint32_t *pulCrc)
{
    UniqueFd fd(open(pszBinFile, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return -1;
    }
    char szHead[PACKET_HEAD_TEXT_SIZE] = {};
    ssize_t n = pread(fd.get(), szHead, sizeof(szHead), 0);
    if (n < 0) {
        return -1;
    }
    PACKET_HEAD_FIELDS_S stFields{};
    PACKET_SplitHead(szHead, sizeof(szHead), &stFields);
    *pulCrc = PACKET_CrcSumValue(stFields.szCrcSum);
    return 0;
}

} // namespace

int RelocateUpdate(char *argv[], const char *pszPassword)
{
    char szTarget[LINK_BUF_SIZE] = {};
    ssize_t n = readlink(UPDATE_SELF_EXE, szTarget, sizeof(szTarget));
    if (n < 0 || n >= static_cast<ssize_t>(sizeof(szTarget))) {
        UPDATE_LOG("read update link failed, error: %s\n", std::strerror(n < 0 ? errno : ENAMETOOLONG));
        return -1;
    }
    szTarget[n] = '\0';
    if (std::strcmp(szTarget, UPDATE_MEM_COPY) == 0 || std::strcmp(szTarget, UPDATE_TMP_BUSYBOX) == 0) {
        return 0;
    }

    // Copied in-process into a new file of root's: another user's /tmp/memupdate would keep its
    // owner through a copy onto it, and its owner could change what root then executes.
    if (UPDATE_CopySelf(UPDATE_MEM_COPY) != 0) {
        char szCmd[256];
        std::snprintf(szCmd, sizeof(szCmd), "cp  -f %s %s", szTarget, UPDATE_MEM_COPY);
        UPDATE_LOGF("failed to exec cmd %s, iRet %d\n", szCmd, -1);
        return -1;
    }

    // The password reaches the copy in its environment, which only root can read, not in the
    // argument vector (the parser has blanked it there).
    std::vector<char *> vecEnv;
    std::string strPassword;
    for (char **ppsz = environ; *ppsz != nullptr; ++ppsz) {
        if (std::strncmp(*ppsz, UPDATE_PASSWORD_ENV, std::strlen(UPDATE_PASSWORD_ENV)) != 0 ||
            (*ppsz)[std::strlen(UPDATE_PASSWORD_ENV)] != '=') {
            vecEnv.push_back(*ppsz);
        }
    }
    if (pszPassword != nullptr && *pszPassword != '\0') {
        strPassword = std::string(UPDATE_PASSWORD_ENV) + "=" + pszPassword;
        vecEnv.push_back(strPassword.data());
    }
    vecEnv.push_back(nullptr);
    std::fflush(nullptr);
    execve(UPDATE_MEM_COPY, argv, vecEnv.data());
    UPDATE_LOGF("failed to start progress %s \n", UPDATE_MEM_COPY);
    return -1;
}

bool UPDATE_TakeRelaunchPassword(char *pszPassword, std::size_t ulSize)
{
    char *pszValue = std::getenv(UPDATE_PASSWORD_ENV);
    if (pszValue == nullptr) {
        return false;
    }
    UPDATE_CopyText(pszPassword, ulSize, pszValue);
    // The environment block is what /proc shows as the environment: cleared, not only unlinked.
    std::memset(pszValue, 0, std::strlen(pszValue));
    unsetenv(UPDATE_PASSWORD_ENV);
    return true;
}

int UPDATE_UnpackUpdater(const SUB_IMAGE_S *pstEntry, const char *pszBinFile)
{
    char szName[sizeof(pstEntry->FileName)];
    UPDATE_CopyText(szName, sizeof(szName),
                    std::string_view(pstEntry->FileName, strnlen(pstEntry->FileName, sizeof(pstEntry->FileName))));
    UPDATE_LOGF("replace update ......\n");
    UPDATE_LOGF("read FileName:%s, FileLength:%d, FileOffset: %d, pszBinFile: %s\n", szName,
                static_cast<int>(pstEntry->FileLength), static_cast<int>(pstEntry->FileOffset), pszBinFile);
    int iRet = PACKET_UnpackFile(pszBinFile, pstEntry->FileOffset, pstEntry->FileLength, UPDATE_TMP_BUSYBOX, 0700);
    if (iRet != 0) {
        UPDATE_LOGF("unpack update to %s failed.\n", UPDATE_TMP_BUSYBOX);
    }
    return iRet;
}

void UPDATE_EncodeUpdateType(std::uint32_t ulUpdateType, int bFallback, char *pszUpdatePara)
{
    const char *pszWord = UpdateTypeWord(ulUpdateType);
    if (pszWord == nullptr && bFallback) {
        pszWord = "all ";
    }
    if (pszWord != nullptr) {
        AppendWhole(pszUpdatePara, pszWord);
    }
}

void UPDATE_EncodeFlags(std::uint16_t usForceFlag, std::uint16_t usRebootFlag, char *pszUpdatePara)
{
    if (usForceFlag == 1) {
        AppendWhole(pszUpdatePara, " -f");
    }
    AppendWhole(pszUpdatePara, usRebootFlag == 1 ? " -r" : " -w");
}

void UPDATE_BuildDelegatePara(const UPDATE_PARAM_S *pstParam, const char *pszUnknown, char *pszUpdatePara)
{
    UPDATE_EncodeUpdateType(pstParam->usUpdateType & ~static_cast<std::uint32_t>(UPDATE_TYPE_RELAUNCH), 0,
                            pszUpdatePara);
    if (pstParam->usForceFlag == 1) {
        AppendWhole(pszUpdatePara, "-f ");
    }
    if (pstParam->usRebootFlag == 0) {
        AppendWhole(pszUpdatePara, "-w ");
    }
    // Word by word, each with its blank, so that a cut never splits one.
    std::string_view svRest(pszUnknown, strnlen(pszUnknown, UPDATE_UNKNOWN_WORDS_SIZE));
    while (!svRest.empty()) {
        std::size_t ulEnd = svRest.find(' ');
        std::size_t ulTake = ulEnd == std::string_view::npos ? svRest.size() : ulEnd + 1;
        if (!AppendWhole(pszUpdatePara, svRest.substr(0, ulTake))) {
            break;
        }
        svRest.remove_prefix(ulTake);
    }
}

int UPDATE_LaunchUpdater(const char *pszBinDir, const char *pszUpdatePara)
{
    // Root runs only the program this update extracted there, never one another user put there.
    if (!UPDATE_MadeHere(UPDATE_TMP_BUSYBOX)) {
        UPDATE_LOG("%s was not extracted by this update, it is not run.\n", UPDATE_TMP_BUSYBOX);
        return -1;
    }

    std::vector<std::string> vecWords = {UPDATE_TMP_BUSYBOX, "update", "-local", pszBinDir};
    std::string_view svPara(pszUpdatePara, strnlen(pszUpdatePara, UPDATE_PARA_SIZE));
    while (!svPara.empty()) {
        std::size_t ulStart = svPara.find_first_not_of(' ');
        if (ulStart == std::string_view::npos) {
            break;
        }
        svPara.remove_prefix(ulStart);
        std::size_t ulEnd = svPara.find(' ');
        vecWords.emplace_back(svPara.substr(0, ulEnd));
        svPara.remove_prefix(ulEnd == std::string_view::npos ? svPara.size() : ulEnd);
    }
    vecWords.emplace_back("-loop");
    std::vector<char *> vecArgv;
    for (auto &strWord : vecWords) {
        vecArgv.push_back(strWord.data());
    }
    vecArgv.push_back(nullptr);

    char szCmd[1024];
    UPDATE_JoinArgv(vecArgv.data(), szCmd, sizeof(szCmd));
    UPDATE_LOGF("%s\n", szCmd);
    UPDATE_LOG("Launch update cmd (%s)\n", szCmd);
    int iRet = UPDATE_RunArgv(vecArgv.data());
    if (iRet != 0) {
        UPDATE_LOG("Launch update cmd (%s) failed\n", szCmd);
    }
    return iRet;
}

int UPDATE_Delegate(UPDATE_PARAM_S *pstParam, const char *pszUnknown)
{
    if (pstParam->usTransType > TRANS_TYPE_CLOUD) {
        UPDATE_PrintUsage();
        return -1;
    }
    int iRet = UPDATE_CheckRemote(pstParam);
    if (iRet != 0) {
        return iRet;
    }
    char szRemoteFile[512] = {};
    char szBinFile[512] = {};
    UPDATE_GetBinPath(pstParam, szRemoteFile, szBinFile);

    iRet = UPDATE_GetRemoteFile(pstParam->usTransType, pstParam->szRemote, pstParam->szUser, pstParam->szPassword,
                                szRemoteFile, pstParam->szUrl);
    if (iRet != 0) {
        UPDATE_LOG("Get File failed.");
        UPDATE_ReportFail(iRet);
        return iRet;
    }
    iRet = PACKET_CheckTrust(szBinFile);
    if (iRet != 0) {
        UPDATE_ReportFail(iRet);
        return iRet;
    }

    std::uint32_t ulCount = 0;
    UniqueMalloc<SUB_IMAGE_S> pstDir(PACKET_ReadDirectory(szBinFile, &ulCount));
    if (!pstDir) {
        UPDATE_LOG("update failed! please try again!");
        UPDATE_ReportFail(-1);
        return -1;
    }
    const SUB_IMAGE_S *pstUpdater = &PACKET_GetEntry(
        pstDir.get(), ulCount, g_pstFlashLayout->astComp[FLASH_SLOT_ACTIVEX].ulImageIndex + FLASH_UPDATER_FROM_ACTIVEX);
    if (pstUpdater->FileLength == 0) {
        UPDATE_LOG("RelocateUpdate failed.");
        UPDATE_ReportFail(0);
        return -1;
    }

    // The package's program runs only from a package whose checksum matches its head.
    std::uint32_t ulHeadCrc = 0;
    if (ReadHeadCrc(szBinFile, &ulHeadCrc) != 0 || PACKET_CheckCrc(ulHeadCrc, szBinFile) != 0) {
        UPDATE_LOG("update check crc failed.");
        UPDATE_ReportFail(-4);
        return -4;
    }

    iRet = UPDATE_UnpackUpdater(pstUpdater, szBinFile);
    if (iRet != 0) {
        UPDATE_LOG("RelocateUpdate failed.");
        UPDATE_ReportFail(iRet);
        return iRet;
    }

    char szBinDir[512] = {};
    iRet = UPDATE_GetBinDir(szBinFile, szBinDir, sizeof(szBinDir));
    if (iRet != 0) {
        return iRet;
    }
    char szUpdatePara[UPDATE_PARA_SIZE] = {};
    UPDATE_BuildDelegatePara(pstParam, pszUnknown, szUpdatePara);
    return UPDATE_LaunchUpdater(szBinDir, szUpdatePara);
}
