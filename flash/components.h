// The components of the recorder's firmware, one row each with every fact the program keeps
// about it: the command line, the install plan, direct image loading, the partition checks and
// the package tool read this table, or tables built from it at compile time. Which entry and
// device a slot has on a board family stays in that family's layout (flash/layout.cpp).
#pragma once

#include "flash/layout.h"
#include "update_types.h"

#include <array>
#include <cstddef>
#include <cstdint>

// What the package carries for a component and what the recorder does with it.
enum FLASH_COMP_KIND_E {
    FLASH_COMP_PARTITION = 0, // written into its own partition
    FLASH_COMP_LOGO, // the boot logo, handed to flash_tool with the OEM archive
    FLASH_COMP_OEM, // the OEM customization archive
    FLASH_COMP_UPDATER, // the package's own update program
    FLASH_COMP_SET, // no component: a selection of several (the full set)
};

constexpr std::size_t FLASH_COMP_WORDS = 3;

struct FLASH_COMPONENT_S {
    std::uint32_t ulBit; // its UPDATE_TYPE_E bit (the full set: UPDATE_TYPE_ALL)
    FLASH_COMP_KIND_E eKind;
    const char *apszWords[FLASH_COMP_WORDS]; // command-line words that select it; null after the last
    const char *pszEncoded; // the word the package's own update program is given; null: none
    const char *pszPass; // its installation pass; null: none of its own
    const char *pszReport; // its name in the result report and the run's messages; null: none
    const char *pszTool; // its name in the package tool; null: no entry of its own
    int iSlot; // layout slot giving its entry (and its device); -1: none
    std::uint32_t ulFromActivex; // iSlot -1: how far beyond the activex slot's entry its entry lies
    int iRow; // partition row it is written to; -1: none
    std::uint32_t ulWriteBits; // a pass whose mask has any of these writes it; 0: never written
    int iStep; // its place among a direct pass's steps; -1: no step
    bool bSlave; // the slave processor's: a step after the main ones, only where its row has a size
    const char *pszAnnounce; // said before its write
    const char *pszFailMsg; // logged when its write fails; null: the installation goes on
    std::uint32_t uiRate; // progress after its step; 0: none
    int iImage; // its place in the order direct loading picks a bare image; -1: never loaded bare
    const char *pszImage; // the bare image's name on the server
    const char *pszLocal; // where the bare image is kept on the recorder
};

// In the order of the bits, the full set last: the result report names the components so.
inline constexpr FLASH_COMPONENT_S g_astComponents[] = {
    {.ulBit = UPDATE_TYPE_UIMAGE,
     .eKind = FLASH_COMP_PARTITION,
     .apszWords = {"uImage"},
     .pszEncoded = "uImage ",
     .pszPass = "uImage.bin",
     .pszReport = "uImage",
     .pszTool = "uImage",
     .iSlot = FLASH_SLOT_KERNEL,
     .ulFromActivex = 0,
     .iRow = FLASH_ROW_KERNEL,
     .ulWriteBits = UPDATE_TYPE_UIMAGE,
     .iStep = 0,
     .bSlave = false,
     .pszAnnounce = "update uImage......",
     .pszFailMsg = "update uImage failed.\n",
     .uiRate = 60,
     .iImage = 0,
     .pszImage = "uImage",
     .pszLocal = "/tmp/uImage"},
    {.ulBit = UPDATE_TYPE_PROGRAM,
     .eKind = FLASH_COMP_PARTITION,
     .apszWords = {"program", "program.img"},
     .pszEncoded = "program ",
     .pszPass = "Program.bin",
     .pszReport = "program",
     .pszTool = "program",
     .iSlot = FLASH_SLOT_PROGRAM,
     .ulFromActivex = 0,
     .iRow = FLASH_ROW_PROGRAM,
     .ulWriteBits = UPDATE_TYPE_PROGRAM,
     .iStep = 1,
     .bSlave = false,
     .pszAnnounce = "update program......",
     .pszFailMsg = "update program failed.\n",
     .uiRate = 70,
     .iImage = 1,
     .pszImage = "program.img",
     .pszLocal = "/tmp/program.img"},
    {.ulBit = UPDATE_TYPE_UBOOT,
     .eKind = FLASH_COMP_PARTITION,
     .apszWords = {"u-boot", "u-boot.bin", "uboot"},
     .pszEncoded = "uboot ",
     .pszPass = "Uboot.bin",
     .pszReport = "uboot",
     .pszTool = "u-boot",
     .iSlot = FLASH_SLOT_UBOOT,
     .ulFromActivex = 0,
     .iRow = FLASH_ROW_UBOOT,
     .ulWriteBits = UPDATE_TYPE_UBOOT,
     .iStep = 3,
     .bSlave = false,
     .pszAnnounce = "loading u-boot.bin....",
     .pszFailMsg = "update uboot failed.\n",
     .uiRate = 85,
     .iImage = 3,
     .pszImage = "u-boot.bin",
     .pszLocal = "/tmp/u-boot.bin"},
    // Erased, never read from the package: the settings' reset.
    {.ulBit = UPDATE_TYPE_CONFIG,
     .eKind = FLASH_COMP_PARTITION,
     .apszWords = {"config", "config.img"},
     .pszEncoded = "config ",
     .pszPass = "Config.bin",
     .pszReport = "config",
     .pszTool = "config",
     .iSlot = FLASH_SLOT_CONFIG,
     .ulFromActivex = 0,
     .iRow = FLASH_ROW_CONFIG,
     .ulWriteBits = UPDATE_TYPE_CONFIG,
     .iStep = 4,
     .bSlave = false,
     .pszAnnounce = "loading config....",
     .pszFailMsg = nullptr,
     .uiRate = 0,
     .iImage = -1,
     .pszImage = nullptr,
     .pszLocal = nullptr},
    {.ulBit = UPDATE_TYPE_BOOTLOGO,
     .eKind = FLASH_COMP_LOGO,
     .apszWords = {},
     .pszEncoded = nullptr,
     .pszPass = "Bootlog.bin",
     .pszReport = "bootlogo",
     .pszTool = "bootlogo",
     .iSlot = FLASH_SLOT_BOOTLOGO,
     .ulFromActivex = 0,
     .iRow = -1,
     .ulWriteBits = 0,
     .iStep = -1,
     .bSlave = false,
     .pszAnnounce = nullptr,
     .pszFailMsg = nullptr,
     .uiRate = 0,
     .iImage = -1,
     .pszImage = nullptr,
     .pszLocal = nullptr},
    {.ulBit = UPDATE_TYPE_ACTIVEX,
     .eKind = FLASH_COMP_PARTITION,
     .apszWords = {"activex", "activex.img"},
     .pszEncoded = "activex ",
     .pszPass = "Activex.bin",
     .pszReport = "activex",
     .pszTool = "activex",
     .iSlot = FLASH_SLOT_ACTIVEX,
     .ulFromActivex = 0,
     .iRow = FLASH_ROW_ACTIVEX,
     .ulWriteBits = UPDATE_TYPE_ACTIVEX,
     .iStep = 2,
     .bSlave = false,
     .pszAnnounce = "update web oem activex & logo......",
     .pszFailMsg = nullptr,
     .uiRate = 80,
     .iImage = 2,
     .pszImage = "activex.img",
     .pszLocal = "/tmp/activex.img"},
    // The relaunch bit: the run hands the installation to this program of the package.
    {.ulBit = UPDATE_TYPE_RELAUNCH,
     .eKind = FLASH_COMP_UPDATER,
     .apszWords = {},
     .pszEncoded = nullptr,
     .pszPass = "Update.bin",
     .pszReport = nullptr,
     .pszTool = "updater",
     .iSlot = -1,
     .ulFromActivex = FLASH_UPDATER_FROM_ACTIVEX,
     .iRow = -1,
     .ulWriteBits = 0,
     .iStep = -1,
     .bSlave = false,
     .pszAnnounce = nullptr,
     .pszFailMsg = nullptr,
     .uiRate = 0,
     .iImage = -1,
     .pszImage = nullptr,
     .pszLocal = nullptr},
    {.ulBit = UPDATE_TYPE_OEM,
     .eKind = FLASH_COMP_OEM,
     .apszWords = {},
     .pszEncoded = nullptr,
     .pszPass = "Oem.bin",
     .pszReport = "oem",
     .pszTool = "oem",
     .iSlot = -1,
     .ulFromActivex = FLASH_OEM_FROM_ACTIVEX,
     .iRow = -1,
     .ulWriteBits = 0,
     .iStep = -1,
     .bSlave = false,
     .pszAnnounce = nullptr,
     .pszFailMsg = nullptr,
     .uiRate = 0,
     .iImage = -1,
     .pszImage = nullptr,
     .pszLocal = nullptr},
    // The slave processor's parts go with the main ones: a full update writes the slave kernel
    // and program, a u-boot pass the slave u-boot. The command line's word for the slave u-boot
    // is "slvaeuboot", the update program's "slaveuboot ": both as the recorders in the field
    // know them.
    {.ulBit = UPDATE_TYPE_SLAVE_UBOOT,
     .eKind = FLASH_COMP_PARTITION,
     .apszWords = {"slvaeuboot"},
     .pszEncoded = "slaveuboot ",
     .pszPass = nullptr,
     .pszReport = "slave_uboot",
     .pszTool = "slvaeuboot",
     .iSlot = FLASH_SLOT_SLAVE_UBOOT,
     .ulFromActivex = 0,
     .iRow = FLASH_ROW_SLAVE_UBOOT,
     .ulWriteBits = UPDATE_TYPE_UBOOT | UPDATE_TYPE_SLAVE_UBOOT,
     .iStep = 7,
     .bSlave = true,
     .pszAnnounce = "loading slave u-boot.bin....",
     .pszFailMsg = "update uboot failed.\n",
     .uiRate = 0,
     .iImage = 4,
     .pszImage = "u-boot_slave.bin",
     .pszLocal = "/tmp/u-boot_slave.bin"},
    {.ulBit = UPDATE_TYPE_SLAVE_KERNEL,
     .eKind = FLASH_COMP_PARTITION,
     .apszWords = {"slavekernel"},
     .pszEncoded = "slavekernel ",
     .pszPass = nullptr,
     .pszReport = "slave_kernel",
     .pszTool = "slavekernel",
     .iSlot = FLASH_SLOT_SLAVE_KERNEL,
     .ulFromActivex = 0,
     .iRow = FLASH_ROW_SLAVE_KERNEL,
     .ulWriteBits = UPDATE_TYPE_UIMAGE | UPDATE_TYPE_SLAVE_KERNEL,
     .iStep = 5,
     .bSlave = true,
     .pszAnnounce = "update slave uImage......",
     .pszFailMsg = "update slave uImage failed.\n",
     .uiRate = 90,
     .iImage = 5,
     .pszImage = "uImage_slave",
     .pszLocal = "/tmp/uImage_slave"},
    {.ulBit = UPDATE_TYPE_SLAVE_PROGRAM,
     .eKind = FLASH_COMP_PARTITION,
     .apszWords = {"slaveprogram"},
     .pszEncoded = "slaveprogram ",
     .pszPass = nullptr,
     .pszReport = "slave_program",
     .pszTool = "slaveprogram",
     .iSlot = FLASH_SLOT_SLAVE_PROGRAM,
     .ulFromActivex = 0,
     .iRow = FLASH_ROW_SLAVE_PROGRAM,
     .ulWriteBits = UPDATE_TYPE_PROGRAM | UPDATE_TYPE_SLAVE_PROGRAM,
     .iStep = 6,
     .bSlave = true,
     .pszAnnounce = "update slave program......",
     .pszFailMsg = "update slave program failed.\n",
     .uiRate = 95,
     .iImage = 6,
     .pszImage = "program_slave.img",
     .pszLocal = "/tmp/program_slave.img"},
    {.ulBit = UPDATE_TYPE_ALL,
     .eKind = FLASH_COMP_SET,
     .apszWords = {"all"},
     .pszEncoded = "all ",
     .pszPass = "All.bin",
     .pszReport = nullptr,
     .pszTool = nullptr,
     .iSlot = -1,
     .ulFromActivex = 0,
     .iRow = -1,
     .ulWriteBits = 0,
     .iStep = -1,
     .bSlave = false,
     .pszAnnounce = nullptr,
     .pszFailMsg = nullptr,
     .uiRate = 0,
     .iImage = -1,
     .pszImage = nullptr,
     .pszLocal = nullptr},
};

constexpr std::size_t FLASH_COMPONENT_COUNT = sizeof(g_astComponents) / sizeof(g_astComponents[0]);

// The row of the component whose entry (and device) slot iSlot gives, or nullptr.
constexpr const FLASH_COMPONENT_S *FLASH_ComponentOfSlot(int iSlot)
{
    for (const auto &stComp : g_astComponents) {
        if (stComp.iSlot >= 0 && stComp.iSlot == iSlot) {
            return &stComp;
        }
    }
    return nullptr;
}

// The names of a component selection: the word handed to the package's own update program, the
// name of its installation pass and the name the result report gives it (nullptr: none).
struct UPDATE_COMP_NAMES_S {
    std::uint32_t ulBits;
    const char *pszWord;
    const char *pszPass;
    const char *pszReport;
};

constexpr std::array<UPDATE_COMP_NAMES_S, FLASH_COMPONENT_COUNT> UPDATE_MakeCompNames()
{
    std::array<UPDATE_COMP_NAMES_S, FLASH_COMPONENT_COUNT> astNames{};
    for (std::size_t i = 0; i < FLASH_COMPONENT_COUNT; ++i) {
        const FLASH_COMPONENT_S &stComp = g_astComponents[i];
        astNames[i] = {stComp.ulBit, stComp.pszEncoded, stComp.pszPass, stComp.pszReport};
    }
    return astNames;
}

// In report order; the full set last.
inline constexpr std::array<UPDATE_COMP_NAMES_S, FLASH_COMPONENT_COUNT> g_astCompNames = UPDATE_MakeCompNames();

// The names of exactly the selection ulBits, or nullptr when it has none.
constexpr const UPDATE_COMP_NAMES_S *UPDATE_FindCompNames(std::uint32_t ulBits)
{
    for (const auto &stNames : g_astCompNames) {
        if (stNames.ulBits == ulBits) {
            return &stNames;
        }
    }
    return nullptr;
}

// How many rows a use takes: those whose key (their place in that use) is zero or more.
template <typename KEY>
constexpr std::size_t FLASH_CountComponents(KEY key)
{
    std::size_t n = 0;
    for (const auto &stComp : g_astComponents) {
        n += key(stComp) >= 0 ? 1 : 0;
    }
    return n;
}

// The N rows a use takes, in the order of their keys (ties in table order).
template <std::size_t N, typename KEY>
constexpr std::array<const FLASH_COMPONENT_S *, N> FLASH_OrderComponents(KEY key)
{
    std::array<const FLASH_COMPONENT_S *, N> apstRows{};
    std::size_t n = 0;
    for (const auto &stComp : g_astComponents) {
        if (key(stComp) < 0) {
            continue;
        }
        std::size_t i = n++;
        for (; i > 0 && key(*apstRows[i - 1]) > key(stComp); --i) {
            apstRows[i] = apstRows[i - 1];
        }
        apstRows[i] = &stComp;
    }
    return apstRows;
}
