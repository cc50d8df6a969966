// Arbitrary package files through the directory reader, the head and list splitters and the
// version rule: no crash, no read outside a buffer, absent entries beyond the count.
#include "fuzz_quiet.h"
#include "package/decision.h"
#include "package/packet.h"
#include "package/ver_cmp.h"
#include "unique_fd.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *pData, std::size_t ulSize)
{
    FuzzQuietStdout();
    UniqueFd fd(::memfd_create("package", MFD_CLOEXEC));
    if (!fd || ::write(fd.get(), pData, ulSize) != static_cast<ssize_t>(ulSize)) {
        return 0;
    }
    char szPath[64];
    std::snprintf(szPath, sizeof(szPath), "/proc/self/fd/%d", fd.get());
    std::uint32_t ulCount = 0;
    SUB_IMAGE_S *pstDir = PACKET_ReadDirectory(szPath, &ulCount);
    if ((pstDir == nullptr) != (ulCount == 0) || ulCount > PACKET_MAX_ENTRIES) {
        __builtin_trap();
    }
    for (std::uint32_t i = 0; i < 16; ++i) {
        const SUB_IMAGE_S &st = PACKET_GetEntry(pstDir, ulCount, i);
        if (strnlen(st.FileName, sizeof(st.FileName)) >= sizeof(st.FileName) || (i >= ulCount && st.FileLength != 0)) {
            __builtin_trap();
        }
    }
    std::free(pstDir);

    PACKET_HEAD_S stHead{};
    std::memcpy(&stHead, pData, ulSize < sizeof(stHead) ? ulSize : sizeof(stHead));
    PACKET_HEAD_FIELDS_S stFields;
    PACKET_SplitHead(stHead.szHead, sizeof(stHead.szHead), &stFields);
    PACKET_CrcSumValue(stFields.szCrcSum);
    // Each answer is one of those the rule and the list check give.
    const int iNewer = VER_Compare(stFields.szPubVersion, stFields.szInnerVersion);
    const int iCompat = UPDATE_CheckBoardCompat(stHead.szCompatList, stFields.szInnerVersion);
    if (iNewer < -1 || iNewer > 1 || (iCompat != 0 && iCompat != -1)) {
        __builtin_trap();
    }
    return 0;
}
