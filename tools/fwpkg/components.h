// Package components by name, placed where a board family's layout puts them.
#pragma once

#include "flash/components.h"
#include "flash/layout.h"
#include "packet_types.h"

#include <cstdint>
#include <string>
#include <string_view>

// The kinds of the component table (flash/components.h) that a package carries.
enum FWPKG_KIND_E {
    FWPKG_KIND_FLASH = FLASH_COMP_PARTITION, // written into its partition
    FWPKG_KIND_LOGO = FLASH_COMP_LOGO, // handed to flash_tool with the OEM archive
    FWPKG_KIND_OEM = FLASH_COMP_OEM, // the OEM customization archive
    FWPKG_KIND_UPDATER = FLASH_COMP_UPDATER, // the package's own update program
};

struct FWPKG_COMP_S {
    const char *pszName;
    FWPKG_KIND_E eKind;
    int iSlot; // layout slot giving the entry (and the device), -1: beside activex
    std::uint32_t ulFromActivex; // for iSlot -1
    std::uint32_t ulBits; // selection bits of which any makes the recorder write it
};

// One component on one family.
struct FWPKG_PLACE_S {
    const FWPKG_COMP_S *pstComp = nullptr;
    bool bAvailable = false;
    std::string strWhyNot; // when not available
    std::uint32_t ulIndex = 0; // directory entry
    const char *pszDevice = nullptr; // flash components
    const FLASH_PART_S *pstPart = nullptr; // flash components
    std::uint32_t ulFlashOffset = 0; // the entry's FlashOffset: the partition's chip offset on NOR
    std::uint32_t ulFlashType = 0; // the family's
};

const FWPKG_COMP_S *FWPKG_FindComponent(std::string_view name);
// Where the component goes on family iFamily (which must exist).
FWPKG_PLACE_S FWPKG_Place(int iFamily, const FWPKG_COMP_S &stComp);
// Whether ulLength bytes at ulFlashOffset fit the component's partition; the reason if not.
bool FWPKG_Fits(const FWPKG_PLACE_S &stPlace, std::uint32_t ulLength, std::uint32_t ulFlashOffset,
                std::string *pstrWhyNot);
// The family's key from a command-line word; false (and the reason) for a family with no layout.
bool FWPKG_ParseFamily(std::string_view text, int *piFamily, std::string *pstrWhyNot);

// One --component NAME=FILE: the entry it makes on the family.
struct FWPKG_ITEM_S {
    std::uint32_t ulIndex = 0;
    std::string strFile;
    std::uint32_t ulFlashOffset = 0;
};
// Resolves NAME=FILE on the family; the file must exist and fit the component's partition.
bool FWPKG_ResolveComponent(int iFamily, std::string_view arg, FWPKG_ITEM_S *pstItem, std::string *pstrWhyNot);

// The family's header line and one line per component, for `fwpkg list`; with a directory
// (pstDir non-null) each component's length, fill of its partition and whether it fits.
std::string FWPKG_DescribeFamily(int iFamily, const SUB_IMAGE_S *pstDir, std::uint32_t ulCount);

class FwJson;

// "N (X.XX MiB)": sizes are given in bytes, with MiB beside them.
std::string FWPKG_Bytes(std::uint64_t ullBytes);
// How much of the component's partition the entry fills, in percent; on NOR from the
// partition's start to the end of the data.
double FWPKG_FillPercent(const FWPKG_PLACE_S &stPlace, const SUB_IMAGE_S &stEntry);
// The components of `fwpkg list --json`: one object per component in the order of the text.
FwJson FWPKG_FamilyJson(int iFamily, const SUB_IMAGE_S *pstDir, std::uint32_t ulCount);

// fwpkg map: the family's partitions in chip order, to scale, and where the package's
// components land (pstDir null: the layout alone). pszPackage names the package in the text.
std::string FWPKG_MapText(int iFamily, const char *pszPackage, const SUB_IMAGE_S *pstDir, std::uint32_t ulCount);
FwJson FWPKG_MapJson(int iFamily, const char *pszPackage, const SUB_IMAGE_S *pstDir, std::uint32_t ulCount);
