// The component table against what its users need of it: the nine families' layouts, the
// command line, the steps of a direct pass, direct loading and the package tool's names.
#include "flash/components.h"

#include "flash/layout.h"
#include "flash/target.h"
#include "install/cmdline.h"
#include "install/direct.h"
#include "install/plan.h"
#include "package_fixture.h"
#include "update_types.h"

#include <gtest/gtest.h>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

bool IsWritten(const FLASH_COMPONENT_S &stComp)
{
    return stComp.eKind == FLASH_COMP_PARTITION;
}

std::vector<const char *> Words(const FLASH_COMPONENT_S &stComp)
{
    std::vector<const char *> vec;
    for (const char *pszWord : stComp.apszWords) {
        if (pszWord != nullptr) {
            vec.push_back(pszWord);
        }
    }
    return vec;
}

bool Overlap(const FLASH_PART_S &a, const FLASH_PART_S &b)
{
    return std::uint64_t{a.ulOffset} < std::uint64_t{b.ulOffset} + b.ulSize &&
           std::uint64_t{b.ulOffset} < std::uint64_t{a.ulOffset} + a.ulSize;
}

} // namespace

// A component's slot and row lie inside the layout's arrays, no two components share one, and
// no component is written over the whole chip or the boot environment, which only the re-seal
// writes. FLASH_RowOfSlot answers from the table, -1 for the slots no component is written from.
TEST(ComponentTable, EachWrittenComponentHasASlotAndARowOfItsOwn)
{
    std::set<int> setSlots;
    std::set<int> setRows;
    for (const auto &stComp : g_astComponents) {
        SCOPED_TRACE(stComp.pszReport != nullptr ? stComp.pszReport : "(unreported)");
        EXPECT_LT(stComp.iSlot, FLASH_COMP_SLOTS);
        EXPECT_LT(stComp.iRow, FLASH_PART_ROWS);
        if (stComp.iSlot >= 0) {
            EXPECT_TRUE(setSlots.insert(stComp.iSlot).second) << "slot " << stComp.iSlot << " twice";
        }
        EXPECT_EQ(IsWritten(stComp), stComp.iRow >= 0);
        EXPECT_EQ(IsWritten(stComp), stComp.ulWriteBits != 0);
        if (!IsWritten(stComp)) {
            continue;
        }
        EXPECT_GE(stComp.iSlot, 0);
        EXPECT_TRUE(setRows.insert(stComp.iRow).second) << "row " << stComp.iRow << " twice";
        for (int iRow : {int(FLASH_ROW_CHIP), int(FLASH_ROW_ENV), int(FLASH_ROW_BACKENV)}) {
            EXPECT_NE(stComp.iRow, iRow);
        }
        // Selecting the component alone writes it.
        EXPECT_NE(stComp.ulWriteBits & stComp.ulBit, 0u);
        EXPECT_EQ(FLASH_RowOfSlot(stComp.iSlot), stComp.iRow);
    }
    for (int iSlot = -1; iSlot <= FLASH_COMP_SLOTS; ++iSlot) {
        const FLASH_COMPONENT_S *pstComp = FLASH_ComponentOfSlot(iSlot);
        if (pstComp == nullptr || !IsWritten(*pstComp)) {
            EXPECT_EQ(FLASH_RowOfSlot(iSlot), -1) << "slot " << iSlot;
        }
    }
    EXPECT_EQ(FLASH_RowOfSlot(FLASH_SLOT_ENV), -1);
    EXPECT_EQ(FLASH_RowOfSlot(FLASH_SLOT_BOOTLOGO), -1);
}

// Each component is one selection bit, the full set is made of components' bits only, and
// the names a pass and a report give are each one component's.
TEST(ComponentTable, BitsAndNamesAreEachOnes)
{
    std::uint32_t ulSeen = 0;
    std::uint32_t ulSet = 0;
    std::set<std::string> setNames;
    for (const auto &stComp : g_astComponents) {
        if (stComp.eKind == FLASH_COMP_SET) {
            ulSet |= stComp.ulBit;
            EXPECT_EQ(stComp.pszTool, nullptr);
            continue;
        }
        EXPECT_EQ(stComp.ulBit & (stComp.ulBit - 1), 0u) << stComp.ulBit << " is not one bit";
        EXPECT_EQ(ulSeen & stComp.ulBit, 0u) << stComp.ulBit << " twice";
        ulSeen |= stComp.ulBit;
        // A name is of one kind: pass, report or package tool.
        const char *apszNames[] = {stComp.pszPass, stComp.pszReport, stComp.pszTool};
        for (std::size_t i = 0; i < 3; ++i) {
            if (apszNames[i] != nullptr) {
                EXPECT_TRUE(setNames.insert(std::to_string(i) + apszNames[i]).second) << apszNames[i] << " twice";
            }
        }
    }
    EXPECT_EQ(ulSet, std::uint32_t{UPDATE_TYPE_ALL});
    // The passes and the result report follow the rows: in the order of the bits, the set last.
    for (std::size_t i = 1; i < FLASH_COMPONENT_COUNT; ++i) {
        if (g_astComponents[i].eKind != FLASH_COMP_SET) {
            EXPECT_NE(g_astComponents[i - 1].eKind, FLASH_COMP_SET);
            EXPECT_LT(g_astComponents[i - 1].ulBit, g_astComponents[i].ulBit) << "row " << i;
        }
    }
    EXPECT_EQ(g_astComponents[FLASH_COMPONENT_COUNT - 1].eKind, FLASH_COMP_SET);
    EXPECT_EQ(ulSet & ~ulSeen, 0u);
    // The result report and the pass names read the names derived from the table.
    ASSERT_EQ(g_astCompNames.size(), FLASH_COMPONENT_COUNT);
    for (std::size_t i = 0; i < FLASH_COMPONENT_COUNT; ++i) {
        EXPECT_EQ(g_astCompNames[i].ulBits, g_astComponents[i].ulBit);
        EXPECT_EQ(UPDATE_FindCompNames(g_astComponents[i].ulBit), &g_astCompNames[i]);
    }
    // The words handed to the package's own update program are joined one after the other.
    for (const auto &stNames : g_astCompNames) {
        if (stNames.pszWord != nullptr) {
            std::string strWord = stNames.pszWord;
            ASSERT_GE(strWord.size(), 2u);
            EXPECT_EQ(strWord.back(), ' ') << strWord;
            EXPECT_EQ(strWord.find(' '), strWord.size() - 1) << strWord;
        }
    }
}

// Every component word of the table selects its component, and nothing else, on a family that
// has every component; on family 8 the slave words select nothing.
TEST(ComponentTable, WordsParseBackToTheirBits)
{
    struct FAMILY_CASE {
        int iFamily;
        std::uint32_t ulMask;
    };
    for (const FAMILY_CASE &stCase : {FAMILY_CASE{3, 0x7ff}, FAMILY_CASE{8, 0xff}, FAMILY_CASE{1, 0x1f}}) {
        const FLASH_LAYOUT_S *pstLayout = nullptr;
        ASSERT_EQ(FLASH_InitLayoutKey(stCase.iFamily, &pstLayout), 0);
        ASSERT_EQ(pstLayout->ulUpdateMask, stCase.ulMask);
        for (const auto &stComp : g_astComponents) {
            for (const char *pszWord : Words(stComp)) {
                std::string strProgram = "update";
                std::string strWord = pszWord;
                char *argv[] = {strProgram.data(), strWord.data(), nullptr};
                UPDATE_PARAM_S stParam{};
                char szUnknown[UPDATE_UNKNOWN_WORDS_SIZE] = {};
                EXPECT_EQ(UPDATE_ParseArgs(2, argv, &stParam, szUnknown, pstLayout), 0) << pszWord;
                EXPECT_STREQ(szUnknown, "") << pszWord;
                EXPECT_EQ(stParam.usUpdateType, (stComp.ulBit & stCase.ulMask) | UPDATE_TYPE_RELAUNCH)
                    << pszWord << " on family " << stCase.iFamily;
            }
        }
    }
}

// Direct steps: every written component has one, the main steps run before the slave
// processor's, a slave step goes with a main component whose step comes before it and is gated
// by its own row, and the progress never goes back.
TEST(ComponentTable, StepsRunInTheOrderTheInstallationNeeds)
{
    const auto steps = INSTALL_Steps();
    std::set<int> setStepSlots;
    bool bSlaveSeen = false;
    std::uint32_t uiRate = 0;
    std::uint32_t ulMainBits = 0;
    for (const INSTALL_STEP_DEF_S &stDef : steps) {
        SCOPED_TRACE(stDef.pszComp);
        const FLASH_COMPONENT_S *pstComp = FLASH_ComponentOfSlot(stDef.iSlot);
        ASSERT_NE(pstComp, nullptr);
        EXPECT_TRUE(IsWritten(*pstComp));
        EXPECT_TRUE(setStepSlots.insert(stDef.iSlot).second);
        // Messages and the fault record name the component as the report does.
        EXPECT_STREQ(stDef.pszComp, pstComp->pszReport);
        const bool bSlave = stDef.iGateRow >= 0;
        EXPECT_FALSE(bSlaveSeen && !bSlave) << "a main step after a slave step";
        bSlaveSeen = bSlaveSeen || bSlave;
        if (bSlave) {
            EXPECT_EQ(stDef.iGateRow, FLASH_RowOfSlot(stDef.iSlot));
            EXPECT_NE(stDef.ulBits & ulMainBits, 0u) << "written with no main component";
        } else {
            ulMainBits |= stDef.ulBits;
        }
        if (stDef.uiRate != 0) {
            EXPECT_GT(stDef.uiRate, uiRate);
            EXPECT_LT(stDef.uiRate, 99u) << "the worker's own closing values";
            uiRate = stDef.uiRate;
        }
    }
    for (const auto &stComp : g_astComponents) {
        EXPECT_EQ(IsWritten(stComp), setStepSlots.count(stComp.iSlot) == 1) << stComp.pszReport;
    }
}

// Direct loading picks the first selected component in its own order, keeps the image in /tmp
// under its server name and writes it to the component's slot.
TEST(ComponentTable, BareImagesGoToTheirComponentsSlots)
{
    std::set<std::string> setImages;
    for (const auto &stComp : g_astComponents) {
        const INSTALL_IMAGE_S *pstImage = INSTALL_FindImage(static_cast<std::uint16_t>(stComp.ulBit));
        if (stComp.iImage < 0 || stComp.eKind == FLASH_COMP_SET) {
            continue;
        }
        SCOPED_TRACE(stComp.pszImage);
        ASSERT_NE(pstImage, nullptr);
        EXPECT_TRUE(IsWritten(stComp));
        EXPECT_EQ(pstImage->ulType, stComp.ulBit);
        EXPECT_EQ(pstImage->iSlot, stComp.iSlot);
        EXPECT_EQ(std::string(pstImage->pszLocal), std::string("/tmp/") + pstImage->pszImage);
        EXPECT_TRUE(setImages.insert(pstImage->pszImage).second);
    }
    struct CASE {
        std::uint32_t ulSelection;
        const char *pszImage; // nullptr: none
    };
    const CASE astCases[] = {
        {UPDATE_TYPE_PROGRAM | UPDATE_TYPE_ACTIVEX, "program.img"},
        {UPDATE_TYPE_ACTIVEX | UPDATE_TYPE_UBOOT, "activex.img"},
        {UPDATE_TYPE_UBOOT | UPDATE_TYPE_SLAVE_UBOOT | UPDATE_TYPE_RELAUNCH, "u-boot.bin"},
        {UPDATE_TYPE_SLAVE_PROGRAM | UPDATE_TYPE_SLAVE_KERNEL | UPDATE_TYPE_SLAVE_UBOOT, "u-boot_slave.bin"},
        {UPDATE_TYPE_SLAVE_PROGRAM | UPDATE_TYPE_SLAVE_KERNEL, "uImage_slave"},
        {UPDATE_TYPE_ALL, "uImage"},
        {UPDATE_TYPE_CONFIG, nullptr},
        {UPDATE_TYPE_CONFIG | UPDATE_TYPE_OEM | UPDATE_TYPE_BOOTLOGO | UPDATE_TYPE_RELAUNCH, nullptr},
    };
    for (const CASE &stCase : astCases) {
        const INSTALL_IMAGE_S *pstImage = INSTALL_FindImage(static_cast<std::uint16_t>(stCase.ulSelection));
        if (stCase.pszImage == nullptr) {
            EXPECT_EQ(pstImage, nullptr) << stCase.ulSelection;
        } else {
            ASSERT_NE(pstImage, nullptr) << stCase.ulSelection;
            EXPECT_STREQ(pstImage->pszImage, stCase.pszImage) << stCase.ulSelection;
        }
    }
}

// On every family: a partition the family has for a component lies inside the chip and over
// no other partition; where the family writes it, its slot has the device, and no two
// components share a device or a package entry.
TEST(ComponentTable, EveryFamilyGivesEachComponentItsOwnPartitionDeviceAndEntry)
{
    for (int iFamily = 0; iFamily < FLASH_FAMILY_COUNT; ++iFamily) {
        SCOPED_TRACE("family " + std::to_string(iFamily));
        const FLASH_LAYOUT_S &stLayout = *FLASH_FindLayout(iFamily);
        const FLASH_PART_S *pstPart = FLASH_FindPartTable(iFamily);
        std::map<std::string, const char *> mapDevices;
        std::map<std::uint32_t, const char *> mapEntries;
        const bool bActivex = stLayout.astComp[FLASH_SLOT_ACTIVEX].pszDevice != nullptr;
        for (const auto &stComp : g_astComponents) {
            if (stComp.eKind == FLASH_COMP_SET) {
                continue;
            }
            const char *pszName = stComp.pszTool;
            std::uint32_t ulEntry = FLASH_NO_ENTRY;
            if (stComp.iSlot >= 0 && stLayout.astComp[stComp.iSlot].pszDevice != nullptr) {
                ulEntry = stLayout.astComp[stComp.iSlot].ulImageIndex;
            } else if (stComp.iSlot < 0 && bActivex) {
                ulEntry = FLASH_ActivexRelIndex(&stLayout, stComp.ulFromActivex);
            }
            if (ulEntry != FLASH_NO_ENTRY) {
                auto [it, bNew] = mapEntries.emplace(ulEntry, pszName);
                EXPECT_TRUE(bNew) << pszName << " reads entry " << ulEntry << ", the entry of " << it->second;
            }
            if (!IsWritten(stComp)) {
                continue;
            }
            const FLASH_PART_S &stRow = pstPart[stComp.iRow];
            const char *pszDevice = stLayout.astComp[stComp.iSlot].pszDevice;
            if (stRow.ulSize != 0 && (stLayout.ulUpdateMask & stComp.ulWriteBits) != 0) {
                EXPECT_NE(pszDevice, nullptr) << pszName << " has partition " << stRow.szName << " but no device";
            }
            if (pszDevice != nullptr) {
                auto [it, bNew] = mapDevices.emplace(pszDevice, pszName);
                EXPECT_TRUE(bNew) << pszName << " and " << it->second << " on " << pszDevice;
            }
            if (stRow.ulSize == 0) {
                continue;
            }
            const FLASH_PART_S &stChip = pstPart[FLASH_ROW_CHIP];
            if (stChip.ulSize != 0) {
                EXPECT_GE(stRow.ulOffset, stChip.ulOffset) << stRow.szName;
                EXPECT_LE(std::uint64_t{stRow.ulOffset} + stRow.ulSize, std::uint64_t{stChip.ulOffset} + stChip.ulSize)
                    << stRow.szName;
            }
            for (int iOther = FLASH_ROW_CHIP + 1; iOther < FLASH_PART_ROWS; ++iOther) {
                if (iOther != stComp.iRow && pstPart[iOther].ulSize != 0) {
                    EXPECT_FALSE(Overlap(stRow, pstPart[iOther])) << stRow.szName << " over " << pstPart[iOther].szName;
                }
            }
        }
    }
}

// The package tool names the table's components and places each as the table and the family's
// layout say: the device of its slot and the partition of its row.
TEST(ComponentTable, PackageToolListsTheTablesComponentsOnEveryFamily)
{
    std::set<std::string> setTool;
    for (const auto &stComp : g_astComponents) {
        if (stComp.pszTool != nullptr) {
            setTool.insert(stComp.pszTool);
        }
    }
    for (int iFamily = 0; iFamily < FLASH_FAMILY_COUNT; ++iFamily) {
        SCOPED_TRACE("family " + std::to_string(iFamily));
        std::string strOut;
        ASSERT_EQ(pkgtest::Fwpkg({"list", "--family", std::to_string(iFamily)}, &strOut), 0) << strOut;
        const FLASH_LAYOUT_S &stLayout = *FLASH_FindLayout(iFamily);
        const FLASH_PART_S *pstPart = FLASH_FindPartTable(iFamily);
        std::set<std::string> setListed;
        std::istringstream in(strOut);
        for (std::string strLine; std::getline(in, strLine);) {
            if (strLine.rfind("component ", 0) != 0) {
                continue;
            }
            const std::size_t ulColon = strLine.find(':');
            ASSERT_NE(ulColon, std::string::npos) << strLine;
            const std::string strName = strLine.substr(10, ulColon - 10);
            setListed.insert(strName);
            const FLASH_COMPONENT_S *pstComp = nullptr;
            for (const auto &stComp : g_astComponents) {
                if (stComp.pszTool != nullptr && strName == stComp.pszTool) {
                    pstComp = &stComp;
                }
            }
            ASSERT_NE(pstComp, nullptr) << strLine;
            if (!IsWritten(*pstComp) || strLine.find(": none (") != std::string::npos) {
                continue;
            }
            const FLASH_COMP_S &stSlot = stLayout.astComp[pstComp->iSlot];
            ASSERT_NE(stSlot.pszDevice, nullptr) << strLine;
            EXPECT_NE(strLine.find(": entry " + std::to_string(stSlot.ulImageIndex) + " device " + stSlot.pszDevice +
                                   " partition " + pstPart[pstComp->iRow].szName + " "),
                      std::string::npos)
                << strLine;
        }
        EXPECT_EQ(setListed, setTool);
    }
}
