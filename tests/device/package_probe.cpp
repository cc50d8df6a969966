// Runs single package operations against the recorder's real identity and file systems,
// for the device tests:
//   package_probe ramfs PATH         prints UPDATE_IsRamFs
//   package_probe relocate PATH      prints UPDATE_NeedRelocate
//   package_probe groups             prints "B n C n" (UPDATE_IsGroupBBoard / UPDATE_IsGroupCBoard)
//   package_probe decide PACKAGE [FORCE]   reads the head and list, prints
//                                    "result R crc N pub P localinner I"
#include "package/binpath.h"
#include "package/decision.h"
#include "packet_types.h"
#include "unique_fd.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>

namespace {

int Decide(const char *pszPackage, std::uint16_t usForce)
{
    PACKET_HEAD_S stHead{};
    UniqueFd fd(::open(pszPackage, O_RDONLY | O_CLOEXEC));
    if (!fd || ::read(fd.get(), stHead.szHead, sizeof(stHead.szHead)) != sizeof(stHead.szHead) ||
        ::read(fd.get(), stHead.szCompatList, sizeof(stHead.szCompatList)) != sizeof(stHead.szCompatList)) {
        std::fprintf(stderr, "package_probe: cannot read the head of %s\n", pszPackage);
        return 2;
    }
    std::uint32_t uCrc = 0;
    int iRet = UPDATE_CheckUpdateValid(usForce, stHead.szHead, stHead.szCompatList, &uCrc);
    std::printf("result %d crc %u pub %s localinner %s\n", iRet, static_cast<unsigned>(uCrc), g_szImgPubVersion,
                g_szLocalInnerVersion);
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    std::string_view cmd = argc > 1 ? argv[1] : "";
    if (cmd == "ramfs" && argc == 3) {
        std::printf("%d\n", UPDATE_IsRamFs(argv[2]));
    } else if (cmd == "relocate" && argc == 3) {
        std::printf("%d\n", UPDATE_NeedRelocate(argv[2]));
    } else if (cmd == "groups" && argc == 2) {
        std::printf("B %d C %d\n", UPDATE_IsGroupBBoard(), UPDATE_IsGroupCBoard());
    } else if (cmd == "decide" && (argc == 3 || argc == 4)) {
        return Decide(argv[2], static_cast<std::uint16_t>(argc == 4 ? std::atoi(argv[3]) : 0));
    } else {
        std::fprintf(stderr, "usage: package_probe ramfs|relocate PATH | groups | decide PACKAGE [FORCE]\n");
        return 2;
    }
    return 0;
}
