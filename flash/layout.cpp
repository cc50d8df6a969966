// Flash layouts and partition tables of the nine board families.
#include "flash/layout.h"
#include "update_result.h"

#include "flash/components.h"

#include "build_config.h"

// Stops the build on a family number that has no entry in the tables below, so FLASH_InitLayout
// cannot fail for lack of a key.
static_assert(UPDATE_BOARD_FAMILY >= 0 && UPDATE_BOARD_FAMILY < FLASH_FAMILY_COUNT, "a board family of this program");

namespace {

// Every family's slots and rows are those of the component table: a component's slot and row
// lie within the arrays each family fills below.
constexpr bool ComponentsFit()
{
    for (const auto &stComp : g_astComponents) {
        if (stComp.iSlot >= FLASH_COMP_SLOTS || stComp.iRow >= FLASH_PART_ROWS) {
            return false;
        }
    }
    return true;
}
static_assert(ComponentsFit(), "a component's slot or row beyond the layout tables");

} // namespace

namespace {

// The null device is what marks a slot as absent. The index cannot serve for that, because 0 is
// also the valid image index of the u-boot slots.
constexpr FLASH_COMP_S NONE = {0, nullptr};

// Partition tables: 18 rows each; rows not given stay empty.
constexpr FLASH_PART_S g_astPart0[FLASH_PART_ROWS] = {
    {"chip", 0, 0x8000000, 0x20000, 1},
    {"uboot", 0, 0xc0000, 0x20000, 1},
    {"env", 0xc0000, 0x80000, 0x20000, 1},
    {"config", 0x200000, 0x800000, 0x20000, 1},
    {"kernel", 0xa00000, 0x800000, 0x20000, 1},
    {"program", 0x1200000, 0x68a0000, 0x20000, 1},
    {"ActiveX", 0x7b00000, 0x500000, 0x20000, 1},
    {"backenv", 0x7aa0000, 0x20000, 0x20000, 1},
    {"custom", 0x7ac0000, 0x40000, 0x20000, 1},
    {},
    {},
    {},
    {"bootlogo_zh.gz", 0x1c0000, 0x40000, 0x20000, 0},
    {"bootlogo_en.gz", 0x180000, 0x40000, 0x20000, 0},
    {"bootlogo_non.gz", 0x140000, 0x40000, 0x20000, 0},
    {},
    {},
    {},
};

constexpr FLASH_PART_S g_astPart1[FLASH_PART_ROWS] = {
    {"chip", 0, 0x8000000, 0x20000, 1},
    {"uboot", 0, 0xc0000, 0x20000, 1},
    {"env", 0xc0000, 0x80000, 0x20000, 1},
    {"config", 0x200000, 0xa00000, 0x20000, 1},
    {"kernel", 0xc00000, 0x800000, 0x20000, 1},
    {"program", 0x1400000, 0x5fa0000, 0x20000, 1},
    {"ActiveX", 0x7400000, 0xc00000, 0x20000, 1},
    {"backenv", 0x73a0000, 0x20000, 0x20000, 1},
    {"custom", 0x73c0000, 0x40000, 0x20000, 1},
    {},
    {},
    {},
    {"bootlogo_zh.gz", 0x1c0000, 0x40000, 0x20000, 0},
    {"bootlogo_en.gz", 0x180000, 0x40000, 0x20000, 0},
    {"bootlogo_non.gz", 0x140000, 0x40000, 0x20000, 0},
    {},
    {},
    {},
};

constexpr FLASH_PART_S g_astPart2[FLASH_PART_ROWS] = {
    {"chip", 0, 0x1000000, 0x10000, 1},
    {"uboot", 0, 0x40000, 0x10000, 1},
    {"env", 0x40000, 0x10000, 0x10000, 1},
    {"config", 0x50000, 0x60000, 0x10000, 1},
    {"kernel", 0xb0000, 0x1b0000, 0x10000, 1},
    {"program", 0x260000, 0xc80000, 0x10000, 1},
    {"ActiveX", 0xf00000, 0x100000, 0x10000, 1},
    {"backenv", 0xee0000, 0x10000, 0x10000, 1},
    {"custom", 0xef0000, 0x10000, 0x10000, 1},
    {},
    {},
    {},
    {"bootlogo_zh.gz", 0x41000, 0x5000, 0x10000, 0},
    {"bootlogo_en.gz", 0x46000, 0x5000, 0x10000, 0},
    {"bootlogo_non.gz", 0x4b000, 0x5000, 0x10000, 0},
    {},
    {},
    {},
};

constexpr FLASH_PART_S g_astPart3[FLASH_PART_ROWS] = {
    {"chip", 0, 0x2000000, 0x10000, 1},
    {"uboot", 0, 0x60000, 0x10000, 1},
    {"env", 0x60000, 0x10000, 0x10000, 1},
    {"config", 0xa0000, 0x1d0000, 0x10000, 1},
    {"kernel", 0x270000, 0x300000, 0x10000, 1},
    {"program", 0x570000, 0xf50000, 0x10000, 1},
    {"ActiveX", 0x14e0000, 0x200000, 0x10000, 1},
    {"backenv", 0x14c0000, 0x10000, 0x10000, 1},
    {"custom", 0x14d0000, 0x10000, 0x10000, 1},
    {"uboot_slave", 0x16e0000, 0x20000, 0x10000, 1},
    {"kernel_slave", 0x1700000, 0x300000, 0x10000, 1},
    {"program_slave", 0x1a00000, 0x600000, 0x10000, 1},
    {"bootlogo_zh.gz", 0x70000, 0x10000, 0x10000, 1},
    {"bootlogo_en.gz", 0x80000, 0x10000, 0x10000, 1},
    {"bootlogo_non.gz", 0x90000, 0x10000, 0x10000, 1},
    {},
    {},
    {},
};

constexpr FLASH_PART_S g_astPart4[FLASH_PART_ROWS] = {
    {"chip", 0, 0x800000, 0x10000, 1},
    {"uboot", 0, 0x40000, 0x10000, 1},
    {"env", 0x40000, 0x10000, 0x10000, 1},
    {"config", 0x50000, 0x60000, 0x10000, 1},
    {"kernel", 0xb0000, 0x150000, 0x10000, 1},
    {"program", 0x200000, 0x600000, 0x10000, 1},
    {},
    {},
    {},
    {},
    {},
    {},
    {"bootlogo_zh.gz", 0x41000, 0x5000, 0x10000, 0},
    {"bootlogo_en.gz", 0x46000, 0x5000, 0x10000, 0},
    {"bootlogo_non.gz", 0x4b000, 0x5000, 0x10000, 0},
    {},
    {},
    {},
};

constexpr FLASH_PART_S g_astPart5[FLASH_PART_ROWS] = {
    {"ssd_or_emmc", 0, 0, 0x20000, 1},
    {"boot", 0x100000, 0x4000000, 0x20000, 1},
    {"env", 0x4100000, 0x100000, 0x20000, 1},
    {"cfg", 0x1c300000, 0x40000000, 0x20000, 1},
    {"kernel", 0x4200000, 0x8000000, 0x20000, 1},
    {"program", 0x80000000, 0x40000000, 0x20000, 1},
    {"ActiveX", 0x14300000, 0x8000000, 0x20000, 1},
    {"backenv", 0xc200000, 0x100000, 0x20000, 1},
    {"custom", 0x5c600000, 0x100000, 0x20000, 0},
    {},
    {"kernel_slave", 0xc300000, 0x8000000, 0x20000, 1},
    {},
    {"bootlogo_zh.gz", 0x5c400000, 0x100000, 0x20000, 0},
    {"bootlogo_en.gz", 0x5c300000, 0x100000, 0x20000, 0},
    {"bootlogo_non.gz", 0x5c500000, 0x100000, 0x20000, 0},
    {},
    {},
    {},
};

constexpr FLASH_PART_S g_astPart6[FLASH_PART_ROWS] = {
    {"chip", 0x1c0000, 0x7e40000, 0x20000, 1},
    {"uboot", 0x1c0000, 0x480000, 0x20000, 1},
    {"fenv", 0x840000, 0x80000, 0x20000, 1},
    {"config", 0xa40000, 0x800000, 0x20000, 1},
    {"kernel", 0x1240000, 0x1200000, 0x20000, 1},
    {"program", 0x2440000, 0x4520000, 0x20000, 1},
    {"ActiveX", 0x7400000, 0xc00000, 0x20000, 1},
    {"backenv", 0x6960000, 0x20000, 0x20000, 1},
    {"custom", 0x7380000, 0x80000, 0x20000, 1},
    {},
    {},
    {},
    {"bootlogo_zh.gz", 0x9c0000, 0x80000, 0x20000, 0},
    {"bootlogo_en.gz", 0x940000, 0x80000, 0x20000, 0},
    {"bootlogo_non.gz", 0x8c0000, 0x80000, 0x20000, 0},
    {"env", 0x640000, 0x200000, 0x20000, 1},
    {"tvconfig", 0x6980000, 0xa00000, 0x20000, 1},
    {},
};

constexpr FLASH_PART_S g_astPart7[FLASH_PART_ROWS] = {
    {"chip", 0, 0x8000000, 0x20000, 1},
    {"uboot", 0, 0xc0000, 0x20000, 1},
    {"env", 0xc0000, 0x80000, 0x20000, 1},
    {"config", 0x2c0000, 0xa00000, 0x20000, 1},
    {"kernel", 0xcc0000, 0x800000, 0x20000, 1},
    {"program", 0x14c0000, 0x5600000, 0x20000, 1},
    {"ActiveX", 0x6ac0000, 0x800000, 0x20000, 1},
    {"backenv", 0x72c0000, 0x80000, 0x40000, 1},
    {"custom", 0x7340000, 0x100000, 0x20000, 1},
    {"uboot_slave", 0x7440000, 0x80000, 0x20000, 1},
    {"kernel_slave", 0x74c0000, 0x300000, 0x20000, 1},
    {"program_slave", 0x77c0000, 0x840000, 0x20000, 1},
    {"bootlogo_zh.gz", 0x140000, 0x80000, 0x20000, 0},
    {"bootlogo_en.gz", 0x1c0000, 0x80000, 0x20000, 0},
    {"bootlogo_non.gz", 0x240000, 0x80000, 0x20000, 0},
    {},
    {},
    {},
};

constexpr FLASH_PART_S g_astPart8[FLASH_PART_ROWS] = {
    {"chip", 0, 0x8000000, 0x20000, 1},
    {"uboot", 0, 0xc0000, 0x20000, 1},
    {"fenv", 0x140000, 0x80000, 0x20000, 1},
    {"config", 0x340000, 0xa00000, 0x20000, 1},
    {"kernel", 0xd40000, 0x800000, 0x20000, 1},
    {"program", 0x1ec0000, 0x6140000, 0x20000, 1},
    {"ActiveX", 0x1540000, 0x7e0000, 0x20000, 1},
    {"backenv", 0x1d40000, 0x80000, 0x20000, 1},
    {"custom", 0x1dc0000, 0x100000, 0x20000, 1},
    {},
    {},
    {},
    {"bootlogo_zh.gz", 0x1c0000, 0x80000, 0x20000, 0},
    {"bootlogo_en.gz", 0x240000, 0x80000, 0x20000, 0},
    {"bootlogo_non.gz", 0x2c0000, 0x80000, 0x20000, 0},
    {"env", 0xc0000, 0x80000, 0x20000, 1},
    {},
    {"erasecnt", 0x1d20000, 0x20000, 0x20000, 1},
};

constexpr FLASH_LAYOUT_S g_astLayout[FLASH_FAMILY_COUNT] = {
    {1,
     FLASH_TYPE_NAND,
     0xff,
     {NONE,
      {0, "/dev/mtd1"},
      {1, "/dev/mtd2"},
      {2, "/dev/mtd3"},
      {3, "/dev/mtd4"},
      {4, "/dev/mtd5"},
      {5, "/dev/mtd6"},
      {9, "/dev/mtd7"},
      NONE,
      NONE,
      NONE,
      NONE,
      NONE,
      NONE},
     g_astPart0},
    {1,
     FLASH_TYPE_NAND,
     0x1f,
     {NONE,
      {0, "/dev/mtd1"},
      {1, "/dev/mtd2"},
      {2, "/dev/mtd3"},
      {3, "/dev/mtd4"},
      {4, "/dev/mtd5"},
      NONE,
      {9, "/dev/mtd6"},
      NONE,
      NONE,
      NONE,
      NONE,
      NONE,
      NONE},
     g_astPart1},
    {1,
     FLASH_TYPE_NAND,
     0x1f,
     {NONE,
      {0, "/dev/mtd1"},
      {1, "/dev/mtd2"},
      {2, "/dev/mtd3"},
      {3, "/dev/mtd4"},
      {4, "/dev/mtd5"},
      {5, "/dev/mtd6"},
      {9, "/dev/mtd7"},
      NONE,
      NONE,
      NONE,
      NONE,
      NONE,
      NONE},
     g_astPart2},
    {0,
     FLASH_TYPE_NOR,
     0x7ff,
     {NONE,
      {0, "/dev/mtd1"},
      {1, "/dev/mtd2"},
      {2, "/dev/mtd3"},
      {3, "/dev/mtd4"},
      {4, "/dev/mtd5"},
      {5, "/dev/mtd6"},
      {9, "/dev/mtd8"},
      {1, "/dev/mtd2"},
      {7, "/dev/mtd2"},
      {11, "/dev/mtd9"},
      {12, "/dev/mtd10"},
      {13, "/dev/mtd11"},
      NONE},
     g_astPart3},
    {1,
     FLASH_TYPE_NOR,
     0xff,
     {NONE,
      {0, "/dev/mtd1"},
      {1, "/dev/mtd2"},
      {2, "/dev/mtd3"},
      {3, "/dev/mtd4"},
      {4, "/dev/mtd5"},
      {5, "/dev/mtd7"},
      {9, "/dev/mtd8"},
      {1, "/dev/mtd2"},
      {7, "/dev/mtd2"},
      NONE,
      NONE,
      NONE,
      NONE},
     g_astPart4},
    {1,
     FLASH_TYPE_NOR,
     0x7f,
     {{0, "/dev/parttable"},
      {1, "/dev/sda1"},
      {10, "/dev/bootlogo_zh"},
      {2, "/dev/sda7"},
      {3, "/dev/sda3"},
      {4, "/dev/sda8"},
      {5, "/dev/sda6"},
      NONE,
      {6, "/dev/bootlogo_en"},
      {7, "/dev/bootlogo_non"},
      NONE,
      {12, "/dev/sda5"},
      NONE,
      NONE},
     g_astPart5},
    {1,
     FLASH_TYPE_NAND,
     0x8ff,
     {NONE,
      {0, "/dev/mtd1"},
      NONE,
      {2, "/dev/mtd3"},
      {3, "/dev/mtd4"},
      {4, "/dev/mtd5"},
      {5, "/dev/mtd6"},
      {9, "/dev/mtd7"},
      NONE,
      NONE,
      NONE,
      NONE,
      NONE,
      {14, "/dev/mtd9"}},
     g_astPart6},
    {1,
     FLASH_TYPE_NAND,
     0xff,
     {NONE,
      {0, "/dev/mtd1"},
      {1, "/dev/mtd2"},
      {2, "/dev/mtd3"},
      {3, "/dev/mtd4"},
      {4, "/dev/mtd5"},
      {5, "/dev/mtd6"},
      {9, "/dev/mtd8"},
      {1, "/dev/mtd2"},
      {7, "/dev/mtd2"},
      {11, "/dev/mtd9"},
      {12, "/dev/mtd10"},
      {13, "/dev/mtd11"},
      NONE},
     g_astPart7},
    {1,
     FLASH_TYPE_NAND,
     0xff,
     {NONE,
      {0, "/dev/mtd1"},
      {1, "/dev/mtd2"},
      {2, "/dev/mtd3"},
      {3, "/dev/mtd4"},
      {4, "/dev/mtd5"},
      {5, "/dev/mtd6"},
      {9, "/dev/mtd7"},
      NONE,
      NONE,
      NONE,
      NONE,
      NONE,
      NONE},
     g_astPart8},
};

template <typename T>
struct INDEX_ENTRY_S {
    int iKey;
    const T *pValue;
};

constexpr INDEX_ENTRY_S<FLASH_LAYOUT_S> g_astLayoutIndex[FLASH_FAMILY_COUNT] = {
    {0, &g_astLayout[0]}, {1, &g_astLayout[1]}, {2, &g_astLayout[2]}, {3, &g_astLayout[3]}, {4, &g_astLayout[4]},
    {5, &g_astLayout[5]}, {6, &g_astLayout[6]}, {7, &g_astLayout[7]}, {8, &g_astLayout[8]},
};

constexpr INDEX_ENTRY_S<FLASH_PART_S> g_astPartIndex[FLASH_FAMILY_COUNT] = {
    {0, g_astPart0}, {1, g_astPart1}, {2, g_astPart2}, {3, g_astPart3}, {4, g_astPart4},
    {5, g_astPart5}, {6, g_astPart6}, {7, g_astPart7}, {8, g_astPart8},
};

template <typename T>
const T *Lookup(const INDEX_ENTRY_S<T> (&astIndex)[FLASH_FAMILY_COUNT], int iKey)
{
    for (const auto &entry : astIndex) {
        if (entry.iKey == iKey) {
            return entry.pValue;
        }
    }
    return nullptr;
}

} // namespace

std::uint64_t FLASH_PartitionBytes(const FLASH_LAYOUT_S *pstLayout)
{
    std::uint64_t ullBytes = 0;
    if (pstLayout != nullptr && pstLayout->pstPart != nullptr) {
        // Starts behind the chip row, which would count the same bytes again. Overlapping rows are
        // still added in full: family 1 gives exactly 0x8000000, but family 2 gives 0x100f000 for
        // a 0x1000000 chip, because its logos lie inside env.
        for (int i = FLASH_ROW_CHIP + 1; i < FLASH_PART_ROWS; ++i) {
            ullBytes += pstLayout->pstPart[i].ulSize;
        }
    }
    return ullBytes;
}

const FLASH_LAYOUT_S *FLASH_FindLayout(int iKey)
{
    return Lookup(g_astLayoutIndex, iKey);
}

const FLASH_PART_S *FLASH_FindPartTable(int iKey)
{
    return Lookup(g_astPartIndex, iKey);
}

int FLASH_InitLayoutKey(int iKey, const FLASH_LAYOUT_S **ppstLayout)
{
    const FLASH_LAYOUT_S *pstLayout = FLASH_FindLayout(iKey);
    if (pstLayout == nullptr || FLASH_FindPartTable(iKey) == nullptr) {
        return UPDATE_RET_FAILED;
    }
    *ppstLayout = pstLayout;
    return 0;
}

int FLASH_InitLayout(const FLASH_LAYOUT_S **ppstLayout)
{
    return FLASH_InitLayoutKey(UPDATE_BOARD_FAMILY, ppstLayout);
}

std::uint32_t FLASH_ActivexRelIndex(const FLASH_LAYOUT_S *pstLayout, std::uint32_t ulFromActivex)
{
    const FLASH_COMP_S &stActivex = pstLayout->astComp[FLASH_SLOT_ACTIVEX];
    // In family 0 the activex slot has image index 5, so the offsets 3 and 5 give entries 8 and
    // 10. Family 1 has an empty slot with index 0; without the device test, offset 3 would give
    // entry 3, which is the kernel's. pstLayout must not be null.
    return stActivex.pszDevice != nullptr ? stActivex.ulImageIndex + ulFromActivex : FLASH_NO_ENTRY;
}
