// Arbitrary bytes as a signed package through the signature block reader and the verifier,
// which trusts whatever key the block names so that the digest and the Ed25519 check run too.
#include "package/signature.h"

#include <cstdint>
#include <sys/mman.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *pData, std::size_t ulSize)
{
    static int s_iFd = memfd_create("pkg", MFD_CLOEXEC);
    if (s_iFd < 0 || ftruncate(s_iFd, 0) != 0 || pwrite(s_iFd, pData, ulSize, 0) != static_cast<ssize_t>(ulSize)) {
        return 0;
    }
    PACKET_SIG_BLOCK_S stBlock;
    int iState = PACKET_ReadSigBlock(s_iFd, &stBlock);
    if (iState < PACKET_SIG_VALID || iState > PACKET_SIG_UNREADABLE) {
        __builtin_trap();
    }
    PACKET_SIG_BLOCK_S stDirect;
    if (PACKET_DecodeSigBlock(pData, ulSize, ulSize, &stDirect) != iState) {
        __builtin_trap(); // reading from the file and from memory must agree
    }
    if (iState == PACKET_SIG_VALID) {
        if (stBlock.ullSignedLength + PACKET_SIG_BLOCK_SIZE != ulSize) {
            __builtin_trap();
        }
        std::size_t ulKey = 99;
        int iVerify = PACKET_VerifyPackage(s_iFd, {stBlock.aucKey}, &ulKey);
        if (iVerify == PACKET_SIG_VALID && ulKey != 0) {
            __builtin_trap();
        }
        if (PACKET_VerifyPackage(s_iFd, {}) != PACKET_SIG_UNKNOWN_KEY) {
            __builtin_trap();
        }
    }
    return 0;
}
