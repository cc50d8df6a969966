// Flash layout records of the board families, constant data of the program.
#pragma once

#include <cstdint>

enum FLASH_TYPE_E : std::uint32_t {
    FLASH_TYPE_NOR = 1,
    FLASH_TYPE_NAND = 2,
};

constexpr int FLASH_PART_ROWS = 18;
constexpr int FLASH_COMP_SLOTS = 14;
constexpr int FLASH_FAMILY_COUNT = 9;

// Component slots of a layout.
enum FLASH_SLOT_E {
    FLASH_SLOT_UBOOT = 1,
    FLASH_SLOT_ENV = 2,
    FLASH_SLOT_CONFIG = 3,
    FLASH_SLOT_KERNEL = 4,
    FLASH_SLOT_PROGRAM = 5,
    FLASH_SLOT_ACTIVEX = 6,
    FLASH_SLOT_BOOTLOGO = 9,
    FLASH_SLOT_SLAVE_UBOOT = 10,
    FLASH_SLOT_SLAVE_KERNEL = 11,
    FLASH_SLOT_SLAVE_PROGRAM = 12,
};

// Partition rows of a table.
enum FLASH_ROW_E {
    FLASH_ROW_CHIP = 0,
    FLASH_ROW_UBOOT = 1,
    FLASH_ROW_ENV = 2,
    FLASH_ROW_CONFIG = 3,
    FLASH_ROW_KERNEL = 4,
    FLASH_ROW_PROGRAM = 5,
    FLASH_ROW_ACTIVEX = 6,
    FLASH_ROW_BACKENV = 7,
    FLASH_ROW_CUSTOM = 8,
    FLASH_ROW_SLAVE_UBOOT = 9,
    FLASH_ROW_SLAVE_KERNEL = 10,
    FLASH_ROW_SLAVE_PROGRAM = 11,
};

// Offsets of the two package entries found relative to the activex slot.
constexpr std::uint32_t FLASH_UPDATER_FROM_ACTIVEX = 3;
constexpr std::uint32_t FLASH_OEM_FROM_ACTIVEX = 5;
// An index no package directory reaches: the entry is absent.
constexpr std::uint32_t FLASH_NO_ENTRY = 0xFFFFFFFFu;

struct FLASH_PART_S {
    char szName[16];
    std::uint32_t ulOffset;
    std::uint32_t ulSize;
    std::uint32_t ulEraseSize;
    std::uint32_t ulFlag;
};

struct FLASH_COMP_S {
    std::uint32_t ulImageIndex;
    const char *pszDevice;
};

struct FLASH_LAYOUT_S {
    std::uint32_t ulFlag;
    std::uint32_t ulFlashType;
    std::uint32_t ulUpdateMask;
    FLASH_COMP_S astComp[FLASH_COMP_SLOTS];
    const FLASH_PART_S *pstPart;
};

// The whole chip of a NOR flash.
constexpr const char *FLASH_CHIP_DEVICE = "/dev/mtd0";

// Bytes of every partition of the layout but the whole chip (0 without a partition table).
std::uint64_t FLASH_PartitionBytes(const FLASH_LAYOUT_S *pstLayout);

// The tables are the program's constant data, each layout linked to its family's partition table.
const FLASH_LAYOUT_S *FLASH_FindLayout(int iKey);
const FLASH_PART_S *FLASH_FindPartTable(int iKey);
// Selects the build's family; leaves *ppstLayout untouched on failure. The layout chosen is
// handed to whatever reads it; nothing keeps it on the side.
[[nodiscard]] int FLASH_InitLayout(const FLASH_LAYOUT_S **ppstLayout);
// The same with an explicit family key (the build's key is UPDATE_BOARD_FAMILY).
[[nodiscard]] int FLASH_InitLayoutKey(int iKey, const FLASH_LAYOUT_S **ppstLayout);
// Directory index of an entry found relative to the activex slot (the package's own update
// program, the OEM archive); FLASH_NO_ENTRY on a family without an activex slot, whose
// empty slot would otherwise point the update program at another component's entry.
std::uint32_t FLASH_ActivexRelIndex(const FLASH_LAYOUT_S *pstLayout, std::uint32_t ulFromActivex);
