// What a planned write's target can take: the device as the kernel reports it, the partition
// the layout gives the component, and the bad blocks in between.
#pragma once

#include "flash/layout.h"
#include "flash/writer.h"

#include "update_fault.h"

#include <cstdint>
#include <string>

struct FLASH_DEVICE_INFO_S {
    std::uint32_t ulType; // MEMGETINFO type
    std::uint32_t ulSize; // bytes
    std::uint32_t ulEraseSize;
    std::uint32_t ulGoodSize; // bytes in blocks not marked bad
    std::uint32_t ulFirstBad; // offset of the first bad block; ulSize when there is none
};

// Opens the MTD device read-only and reads its geometry and bad blocks: UPDATE_RET_OK, or
// UPDATE_RET_FAILED with the error in *piErr (pstInfo untouched then).
[[nodiscard]] int FLASH_ProbeDevice(const char *pszDevice, FLASH_DEVICE_INFO_S *pstInfo, int *piErr);

// The partition row of a layout's table that goes with a component slot, or -1.
[[nodiscard]] int FLASH_RowOfSlot(int iSlot);

// The partition a component slot is written into, as a layout gives it.
struct FLASH_SLOT_PART_S {
    int iRow = -1; // the row that goes with the slot; -1 none
    const FLASH_PART_S *pstRow = nullptr; // that row, where the layout's table gives it a size
    bool bNoPartition = false; // the table leaves the slot's row empty: the board has no such partition
};

// What the layout says of the slot's partition: the one place its row and size are read.
[[nodiscard]] FLASH_SLOT_PART_S FLASH_SlotPart(const FLASH_LAYOUT_S *pstLayout, int iSlot);

// Whether the write fits its target: a NAND image within the good blocks of its partition (and
// within pstRow's size), a NOR range within the component's own partition row pstRow (and within
// the chip). No fault, or the device and the reason it does not.
[[nodiscard]] UPDATE_FAULT_S FLASH_CheckFits(const FLASH_WRITE_S &stWrite, const FLASH_PART_S *pstRow);

// Whether the first ulLength bytes of the device are there and free of bad blocks: no fault, or
// the reason they are not.
[[nodiscard]] UPDATE_FAULT_S FLASH_CheckClean(const char *pszDevice, std::uint32_t ulLength);
