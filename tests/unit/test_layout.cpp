#include "flash/layout.h"
#include "update_types.h"

#include <cstring>
#include <gtest/gtest.h>

TEST(FlashLayout, FamilyEightSlotsAndTable)
{
    const FLASH_LAYOUT_S *pstLayout = nullptr;
    ASSERT_EQ(FLASH_InitLayout(&pstLayout), 0);
    ASSERT_EQ(pstLayout, FLASH_FindLayout(8));
    EXPECT_EQ(pstLayout->ulFlashType, FLASH_TYPE_NAND);
    EXPECT_EQ(pstLayout->ulUpdateMask, 0xffu);
    const char *apszDev[] = {"/dev/mtd1", "/dev/mtd2", "/dev/mtd3", "/dev/mtd4", "/dev/mtd5", "/dev/mtd6", "/dev/mtd7"};
    const unsigned auIndex[] = {0, 1, 2, 3, 4, 5, 9};
    for (int slot = 1; slot <= 7; ++slot) {
        ASSERT_NE(pstLayout->astComp[slot].pszDevice, nullptr) << slot;
        EXPECT_STREQ(pstLayout->astComp[slot].pszDevice, apszDev[slot - 1]) << slot;
        EXPECT_EQ(pstLayout->astComp[slot].ulImageIndex, auIndex[slot - 1]) << slot;
    }
    for (int slot = 8; slot < FLASH_COMP_SLOTS; ++slot) {
        EXPECT_EQ(pstLayout->astComp[slot].pszDevice, nullptr) << slot;
    }
    ASSERT_EQ(pstLayout->pstPart, FLASH_FindPartTable(8));
    EXPECT_STREQ(pstLayout->pstPart[FLASH_ROW_KERNEL].szName, "kernel");
    EXPECT_EQ(pstLayout->pstPart[FLASH_ROW_KERNEL].ulSize, 0x800000u);
    EXPECT_STREQ(pstLayout->pstPart[17].szName, "erasecnt");
    for (int row : {int(FLASH_ROW_SLAVE_UBOOT), int(FLASH_ROW_SLAVE_KERNEL), int(FLASH_ROW_SLAVE_PROGRAM), 16}) {
        EXPECT_EQ(pstLayout->pstPart[row].ulSize, 0u) << row;
    }
}

TEST(FlashLayout, UnknownKeysLeaveTheOutParameterAlone)
{
    for (int iKey : {9, -1, 100}) {
        EXPECT_EQ(FLASH_FindLayout(iKey), nullptr);
        EXPECT_EQ(FLASH_FindPartTable(iKey), nullptr);
        FLASH_LAYOUT_S sentinel{};
        const FLASH_LAYOUT_S *pstLayout = &sentinel;
        EXPECT_EQ(FLASH_InitLayoutKey(iKey, &pstLayout), -1);
        EXPECT_EQ(pstLayout, &sentinel);
    }
}

TEST(FlashLayout, EveryFamilyHasItsHeaderAndTable)
{
    struct ROW {
        int key;
        unsigned flag, type, mask;
        const char *activex;
        unsigned chipSize;
    };
    const ROW rows[] = {
        {0, 1, 2, 0xff, "/dev/mtd6", 0x8000000},  {1, 1, 2, 0x1f, nullptr, 0x8000000},
        {2, 1, 2, 0x1f, "/dev/mtd6", 0x1000000},  {3, 0, 1, 0x7ff, "/dev/mtd6", 0x2000000},
        {4, 1, 1, 0xff, "/dev/mtd7", 0x800000},   {5, 1, 1, 0x7f, "/dev/sda6", 0},
        {6, 1, 2, 0x8ff, "/dev/mtd6", 0x7e40000}, {7, 1, 2, 0xff, "/dev/mtd6", 0x8000000},
        {8, 1, 2, 0xff, "/dev/mtd6", 0x8000000},
    };
    for (const auto &r : rows) {
        const FLASH_LAYOUT_S *p = FLASH_FindLayout(r.key);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->ulFlag, r.flag) << r.key;
        EXPECT_EQ(p->ulFlashType, r.type) << r.key;
        EXPECT_EQ(p->ulUpdateMask, r.mask) << r.key;
        if (r.activex == nullptr) {
            EXPECT_EQ(p->astComp[FLASH_SLOT_ACTIVEX].pszDevice, nullptr);
        } else {
            EXPECT_STREQ(p->astComp[FLASH_SLOT_ACTIVEX].pszDevice, r.activex) << r.key;
        }
        EXPECT_EQ(FLASH_FindPartTable(r.key)[0].ulSize, r.chipSize) << r.key;
    }
    EXPECT_EQ(FLASH_FindPartTable(7)[FLASH_ROW_BACKENV].ulEraseSize, 0x40000u);
    EXPECT_STREQ(FLASH_FindLayout(1)->astComp[7].pszDevice, "/dev/mtd6");
    EXPECT_EQ(FLASH_FindLayout(3)->astComp[FLASH_SLOT_SLAVE_PROGRAM].ulImageIndex, 13u);
}

TEST(FlashLayout, EntriesBesideActivexOnlyWhereTheFamilyHasIt)
{
    for (int iKey = 0; iKey < FLASH_FAMILY_COUNT; ++iKey) {
        const FLASH_LAYOUT_S *p = FLASH_FindLayout(iKey);
        // Read before the device is checked, but used only in the branch where the device exists.
        const std::uint32_t ulActivex = p->astComp[FLASH_SLOT_ACTIVEX].ulImageIndex;
        if (p->astComp[FLASH_SLOT_ACTIVEX].pszDevice == nullptr) {
            EXPECT_EQ(FLASH_ActivexRelIndex(p, FLASH_UPDATER_FROM_ACTIVEX), FLASH_NO_ENTRY) << iKey;
            EXPECT_EQ(FLASH_ActivexRelIndex(p, FLASH_OEM_FROM_ACTIVEX), FLASH_NO_ENTRY) << iKey;
        } else {
            EXPECT_EQ(FLASH_ActivexRelIndex(p, FLASH_UPDATER_FROM_ACTIVEX), ulActivex + 3) << iKey;
            EXPECT_EQ(FLASH_ActivexRelIndex(p, FLASH_OEM_FROM_ACTIVEX), ulActivex + 5) << iKey;
        }
    }
    // Worked value: family 8 has activex at index 5, so the updater entry is 5 + 3 = 8.
    EXPECT_EQ(FLASH_ActivexRelIndex(FLASH_FindLayout(8), FLASH_UPDATER_FROM_ACTIVEX), 8u);
    EXPECT_EQ(FLASH_ActivexRelIndex(FLASH_FindLayout(1), FLASH_UPDATER_FROM_ACTIVEX), FLASH_NO_ENTRY);
}

TEST(Layout, PartitionBytesLeaveTheWholeChipOut)
{
    // The rows not filled in below are zero and add nothing to the sum.
    FLASH_PART_S astPart[FLASH_PART_ROWS] = {};
    astPart[FLASH_ROW_CHIP] = {"chip", 0, 0x8000000, 0x20000, 1};
    astPart[FLASH_ROW_KERNEL] = {"kernel", 0, 0x10000, 0x20000, 1};
    // Filling the last row shows that the sum runs to the end of the table.
    astPart[FLASH_PART_ROWS - 1] = {"last", 0, 0xffffffffu, 0x20000, 1};
    FLASH_LAYOUT_S stLayout{};
    stLayout.pstPart = astPart;
    // The result is 0x1000ffff less the 0x10000000 of no row at all: simply 0x10000 + 0xffffffff =
    // 0x10000ffff, which 32 bits would cut to 0xffff. The chip row spans the others and would
    // count them twice.
    EXPECT_EQ(FLASH_PartitionBytes(&stLayout), 0x10000ull + 0xffffffffull) << "summed in 64 bits";
    stLayout.pstPart = nullptr;
    // A layout without a table and a null layout both count as 0 bytes.
    EXPECT_EQ(FLASH_PartitionBytes(&stLayout), 0u);
    EXPECT_EQ(FLASH_PartitionBytes(nullptr), 0u);
}
