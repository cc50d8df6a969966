/*
 * Decides whether a planned flash write can go ahead by comparing its byte range with the device
 * as the kernel reports it and with the component's partition row. FLASH_SlotPart finds the row
 * for a slot, and FLASH_CheckFits takes such a row. Both checks reach the device through Probe,
 * which prefers the device record's probe function and falls back to FLASH_ProbeDevice. An empty
 * fault means the check passed; the first failing test ends it.
 */
#include "target.h"
#include "update_device.h"

#include "flash/components.h"
#include "flash/layout.h"
#include "unique_fd.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mtd/mtd-abi.h>
#include <sys/ioctl.h>

namespace {

std::string Printf(const char *pszFmt, ...) __attribute__((format(printf, 1, 2)));
std::string Printf(const char *pszFmt, ...)
{
    char szBuf[256];
    va_list ap;
    va_start(ap, pszFmt);
    std::vsnprintf(szBuf, sizeof(szBuf), pszFmt, ap);
    va_end(ap);
    return szBuf;
}

UPDATE_FAULT_S Probe(const char *pszDevice, FLASH_DEVICE_INFO_S *pstInfo)
{
    auto pfnProbe = UPDATE_Device().pfnProbe != nullptr ? UPDATE_Device().pfnProbe : FLASH_ProbeDevice;
    int iErr = 0;
    if (pfnProbe(pszDevice, pstInfo, &iErr) != UPDATE_RET_OK) {
        return UPDATE_DeviceFault(pszDevice, Printf("%s cannot be examined (%s)", pszDevice, std::strerror(iErr)));
    }
    return {};
}

} // namespace

int FLASH_ProbeDevice(const char *pszDevice, FLASH_DEVICE_INFO_S *pstInfo, int *piErr)
{
    UniqueFd fd(open(pszDevice, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        *piErr = errno;
        return UPDATE_RET_FAILED;
    }
    mtd_info_user stMtd{};
    if (ioctl(fd.get(), MEMGETINFO, &stMtd) != 0) {
        *piErr = errno;
        return UPDATE_RET_FAILED;
    }
    // Good size and first bad offset both start at the full size, as on a device without bad
    // blocks; the scan only lowers them.
    FLASH_DEVICE_INFO_S stInfo{stMtd.type, stMtd.size, stMtd.erasesize, stMtd.size, stMtd.size};
    // A zero erase size would keep the loop from advancing. Other device types skip the scan and
    // count as wholly good.
    if (stMtd.erasesize != 0 && (stMtd.type == MTD_NANDFLASH || stMtd.type == MTD_MLCNANDFLASH)) {
        for (std::uint64_t ullAt = 0; ullAt < stMtd.size; ullAt += stMtd.erasesize) {
            loff_t llAt = static_cast<loff_t>(ullAt);
            int iBad = ioctl(fd.get(), MEMGETBADBLOCK, &llAt);
            if (iBad < 0) {
                // No bad-block support: every block counts as good.
                break;
            }
            if (iBad > 0) {
                // With 0x20000-byte blocks in a 0x100000-byte device, bad blocks at 0x40000 and
                // 0x80000 leave 0xc0000 good bytes and a first bad offset of 0x40000.
                stInfo.ulGoodSize -= stMtd.erasesize;
                if (stInfo.ulFirstBad == stMtd.size) {
                    stInfo.ulFirstBad = static_cast<std::uint32_t>(ullAt);
                }
            }
        }
    }
    *pstInfo = stInfo;
    return UPDATE_RET_OK;
}

int FLASH_RowOfSlot(int iSlot)
{
    const FLASH_COMPONENT_S *pstComp = FLASH_ComponentOfSlot(iSlot);
    return pstComp != nullptr ? pstComp->iRow : -1;
}

// Without a table, iRow is still set but pstRow stays null and bNoPartition false, which keeps an
// unknown table apart from an empty row. pstRow points into the layout's table and is valid only
// as long as that is.
FLASH_SLOT_PART_S FLASH_SlotPart(const FLASH_LAYOUT_S *pstLayout, int iSlot)
{
    FLASH_SLOT_PART_S stPart;
    stPart.iRow = FLASH_RowOfSlot(iSlot);
    if (stPart.iRow < 0 || pstLayout == nullptr || pstLayout->pstPart == nullptr) {
        return stPart;
    }
    const FLASH_PART_S &stRow = pstLayout->pstPart[stPart.iRow];
    if (stRow.ulSize != 0) {
        stPart.pstRow = &stRow;
    } else {
        stPart.bNoPartition = true;
    }
    return stPart;
}

UPDATE_FAULT_S FLASH_CheckClean(const char *pszDevice, std::uint32_t ulLength)
{
    FLASH_DEVICE_INFO_S stInfo{};
    if (UPDATE_FAULT_S stFault = Probe(pszDevice, &stInfo); stFault.Failed()) {
        return stFault;
    }
    if (stInfo.ulSize < ulLength) {
        return UPDATE_DeviceFault(pszDevice,
                                  Printf("%s holds 0x%x bytes, fewer than 0x%x", pszDevice,
                                         static_cast<unsigned>(stInfo.ulSize), static_cast<unsigned>(ulLength)));
    }
    // Without bad blocks the first bad offset is the device size, already known to be at least
    // ulLength. For a length of 0x40000, a bad block at 0x60000 does not matter; one at 0x20000
    // does.
    if (stInfo.ulFirstBad < ulLength) {
        return UPDATE_DeviceFault(
            pszDevice, Printf("bad block in %s at 0x%x", pszDevice, static_cast<unsigned>(stInfo.ulFirstBad)));
    }
    return {};
}

UPDATE_FAULT_S FLASH_CheckFits(const FLASH_WRITE_S &stWrite, const FLASH_PART_S *pstRow)
{
    FLASH_DEVICE_INFO_S stInfo{};
    const std::uint64_t ullLength = stWrite.ulFileLength;
    // Summed in 64 bits: 0xffff0000 plus 0x20000 gives 0x100010000 instead of wrapping to 0x10000
    // and passing the range tests.
    const std::uint64_t ullEnd = static_cast<std::uint64_t>(stWrite.ulFlashOffset) + ullLength;

    // The size test comes first because an erase-only NAND write has an empty list, where word 1
    // does not exist.
    if (stWrite.argvWrite.Size() < 2 || stWrite.argvWrite[1] == "flash_eraseall") {
        // Erased only: the device must be there.
        return Probe(stWrite.pszDevice, &stInfo);
    }
    // Comparing pointers is enough: FLASH_BuildWrite gives both fields the same pointer unless it
    // redirects the write to the chip.
    if (stWrite.ulFlashType == FLASH_TYPE_NOR && stWrite.pszTarget != stWrite.pszDevice) {
        // The whole chip at a chip offset: only the component's own partition may be written.
        if (pstRow == nullptr) {
            return UPDATE_DeviceFault(stWrite.pszDevice,
                                      Printf("the layout has no partition for %s", stWrite.pszDevice));
        }
        const std::uint64_t ullStart = pstRow->ulOffset;
        const std::uint64_t ullStop = ullStart + pstRow->ulSize;
        // A partition at 0x40000 of 0x20000 bytes ends at 0x60000, so 0x10000 bytes at 0x50000
        // just fit and one more is refused.
        if (stWrite.ulFlashOffset < ullStart || ullEnd > ullStop) {
            return UPDATE_DeviceFault(stWrite.pszDevice,
                                      Printf("flash range 0x%llx-0x%llx lies outside its partition %s (0x%llx-0x%llx)",
                                             static_cast<unsigned long long>(stWrite.ulFlashOffset),
                                             static_cast<unsigned long long>(ullEnd), stWrite.pszDevice,
                                             static_cast<unsigned long long>(ullStart),
                                             static_cast<unsigned long long>(ullStop)));
        }
        if (UPDATE_FAULT_S stFault = Probe(stWrite.pszTarget, &stInfo); stFault.Failed()) {
            return stFault;
        }
        if (ullEnd > stInfo.ulSize) {
            return UPDATE_DeviceFault(stWrite.pszTarget,
                                      Printf("flash range 0x%llx-0x%llx lies beyond the end of %s (0x%x bytes)",
                                             static_cast<unsigned long long>(stWrite.ulFlashOffset),
                                             static_cast<unsigned long long>(ullEnd), stWrite.pszTarget,
                                             static_cast<unsigned>(stInfo.ulSize)));
        }
        return {};
    }
    // The partition itself: NAND from its start, NOR at an offset in it.
    if (UPDATE_FAULT_S stFault = Probe(stWrite.pszDevice, &stInfo); stFault.Failed()) {
        return stFault;
    }
    // On NAND the write passes over bad blocks, so only the good ones count as room.
    std::uint64_t ullRoom = stWrite.ulFlashType == FLASH_TYPE_NOR ? stInfo.ulSize : stInfo.ulGoodSize;
    if (pstRow != nullptr && pstRow->ulSize < ullRoom) {
        ullRoom = pstRow->ulSize;
    }
    // On NOR, 0x2000 bytes at offset 0x1000 need 0x3000 bytes of the partition; NAND is written
    // from the start, so only the length counts.
    const std::uint64_t ullNeed = stWrite.ulFlashType == FLASH_TYPE_NOR ? ullEnd : ullLength;
    if (ullNeed > ullRoom) {
        return UPDATE_DeviceFault(stWrite.pszDevice, Printf("%llu bytes do not fit %s (%llu bytes usable)",
                                                            static_cast<unsigned long long>(ullNeed), stWrite.pszDevice,
                                                            static_cast<unsigned long long>(ullRoom)));
    }
    return {};
}
