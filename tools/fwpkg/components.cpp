// The component names of the package tool and where each board family's layout puts them.
#include "components.h"

#include "update_types.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <vector>

namespace {

// Answers where a named component goes on a board family and whether an image fits there. A name
// is looked up in the table below and placed in two passes: first from the family's layout and
// partition tables alone, then against the entries that its flash components use. Resolving a
// NAME=FILE argument and describing a whole family both go through that placement, so building and
// listing agree. Placements point into this table and into the family's tables instead of copying
// rows, so a component's address doubles as its identity.
const std::vector<FWPKG_COMP_S> g_vecComponents = {
    {"u-boot", FWPKG_KIND_FLASH, FLASH_SLOT_UBOOT, 0, FLASH_ROW_UBOOT, UPDATE_TYPE_UBOOT},
    {"config", FWPKG_KIND_FLASH, FLASH_SLOT_CONFIG, 0, FLASH_ROW_CONFIG, UPDATE_TYPE_CONFIG},
    {"uImage", FWPKG_KIND_FLASH, FLASH_SLOT_KERNEL, 0, FLASH_ROW_KERNEL, UPDATE_TYPE_UIMAGE},
    {"program", FWPKG_KIND_FLASH, FLASH_SLOT_PROGRAM, 0, FLASH_ROW_PROGRAM, UPDATE_TYPE_PROGRAM},
    {"activex", FWPKG_KIND_FLASH, FLASH_SLOT_ACTIVEX, 0, FLASH_ROW_ACTIVEX, UPDATE_TYPE_ACTIVEX},
    // The slave parts go with the main ones (a full update writes the slave kernel and program).
    {"slvaeuboot", FWPKG_KIND_FLASH, FLASH_SLOT_SLAVE_UBOOT, 0, FLASH_ROW_SLAVE_UBOOT,
     UPDATE_TYPE_UBOOT | UPDATE_TYPE_SLAVE_UBOOT},
    {"slavekernel", FWPKG_KIND_FLASH, FLASH_SLOT_SLAVE_KERNEL, 0, FLASH_ROW_SLAVE_KERNEL,
     UPDATE_TYPE_UIMAGE | UPDATE_TYPE_SLAVE_KERNEL},
    {"slaveprogram", FWPKG_KIND_FLASH, FLASH_SLOT_SLAVE_PROGRAM, 0, FLASH_ROW_SLAVE_PROGRAM,
     UPDATE_TYPE_PROGRAM | UPDATE_TYPE_SLAVE_PROGRAM},
    {"bootlogo", FWPKG_KIND_LOGO, FLASH_SLOT_BOOTLOGO, 0, -1, 0},
    {"oem", FWPKG_KIND_OEM, -1, FLASH_OEM_FROM_ACTIVEX, -1, 0},
    {"updater", FWPKG_KIND_UPDATER, -1, FLASH_UPDATER_FROM_ACTIVEX, -1, 0},
};

std::string Hex(std::uint64_t ullValue)
{
    // Holds the longest result, "0x" with sixteen digits and the NUL, which is 19 characters.
    char sz[24];
    std::snprintf(sz, sizeof(sz), "0x%" PRIx64, ullValue);
    return sz;
}

std::string Printf(const char *pszFmt, auto... args)
{
    // Text past 255 characters is cut, so callers join parts of open length, such as a file
    // argument or a finished reason, with + outside this helper.
    char sz[256];
    std::snprintf(sz, sizeof(sz), pszFmt, args...);
    return sz;
}

// The placement from the family's tables alone, before entries shared with another component.
FWPKG_PLACE_S PlaceAlone(int iFamily, const FLASH_LAYOUT_S &stLayout, const FLASH_PART_S *pstTable,
                         const FWPKG_COMP_S &stComp)
{
    FWPKG_PLACE_S st;
    st.pstComp = &stComp;
    st.ulFlashType = stLayout.ulFlashType;
    // A component with a layout slot takes its entry from that slot. One with iSlot -1 has no slot
    // to read, and its entry is derived from the activex position through ulFromActivex.
    st.ulIndex = stComp.iSlot >= 0 ? stLayout.astComp[stComp.iSlot].ulImageIndex
                                   : FLASH_ActivexRelIndex(&stLayout, stComp.ulFromActivex);
    // Tested apart from the range check below so that the reason names the missing activex slot
    // and not an entry number.
    if (st.ulIndex == FLASH_NO_ENTRY) {
        st.strWhyNot = Printf("family %d has no activex slot, beside which the %s entry lies", iFamily, stComp.pszName);
        return st;
    }
    if (st.ulIndex >= PACKET_MAX_ENTRIES) {
        st.strWhyNot = Printf("its entry %u lies beyond the directory", static_cast<unsigned>(st.ulIndex));
        return st;
    }
    // The recorder takes a boot logo only from a family's own boot-logo slot.
    if (stComp.eKind == FWPKG_KIND_LOGO && stLayout.astComp[stComp.iSlot].pszDevice == nullptr) {
        st.strWhyNot = Printf("family %d has no boot-logo slot", iFamily);
        return st;
    }
    // Only flash components have a partition row. The other kinds carry iRow -1, which must not be
    // used as an index into pstTable, and they leave here with pstPart null, which later code
    // reads as "no size limit known".
    if (stComp.eKind == FWPKG_KIND_FLASH) {
        st.pszDevice = stLayout.astComp[stComp.iSlot].pszDevice;
        st.pstPart = &pstTable[stComp.iRow];
        if (st.pszDevice == nullptr) {
            st.strWhyNot = Printf("family %d has no %s", iFamily, stComp.pszName);
            return st;
        }
        // One common bit is enough. A slave kernel, for example, counts as written when the mask
        // has only the UIMAGE bit, because its ulBits include that bit beside its own.
        if ((stLayout.ulUpdateMask & stComp.ulBits) == 0) {
            st.strWhyNot = Printf("family %d never writes %s (selection mask 0x%x)", iFamily, stComp.pszName,
                                  static_cast<unsigned>(stLayout.ulUpdateMask));
            return st;
        }
        // This also keeps a zero size from being the divisor of the fill percentage in
        // DescribeFit, which is called for available components only.
        if (st.pstPart->ulSize == 0) {
            st.strWhyNot = Printf("family %d has no partition for %s", iFamily, stComp.pszName);
            return st;
        }
        // On NOR the entry carries the partition's chip offset. For other flash types it stays 0,
        // and FWPKG_Fits then compares the length alone.
        st.ulFlashOffset = stLayout.ulFlashType == FLASH_TYPE_NOR ? st.pstPart->ulOffset : 0;
    }
    st.bAvailable = true;
    return st;
}

// Both table lookups are used without a test, so iFamily must already have passed
// FWPKG_ParseFamily or be known to exist. The result keeps the order of g_vecComponents and has
// one element per component, available or not.
std::vector<FWPKG_PLACE_S> PlaceAll(int iFamily)
{
    const FLASH_LAYOUT_S &stLayout = *FLASH_FindLayout(iFamily);
    const FLASH_PART_S *pstTable = FLASH_FindPartTable(iFamily);
    std::vector<FWPKG_PLACE_S> vec;
    for (const auto &stComp : g_vecComponents) {
        vec.push_back(PlaceAlone(iFamily, stLayout, pstTable, stComp));
    }
    // An entry that a written component also reads would install one image as the other.
    for (auto &st : vec) {
        // Flash components keep their entries. Only the other kinds can lose theirs here, so the
        // order in which this pass visits them does not change the outcome.
        if (!st.bAvailable || st.pstComp->eKind == FWPKG_KIND_FLASH) {
            continue;
        }
        for (const auto &stOther : vec) {
            // A flash component that the family does not write blocks nothing, which is why the
            // first pass must have settled bAvailable for the whole list before this comparison.
            if (stOther.bAvailable && stOther.pstComp->eKind == FWPKG_KIND_FLASH && stOther.ulIndex == st.ulIndex) {
                st.bAvailable = false;
                st.strWhyNot = Printf("on family %d its entry %u is the %s entry", iFamily,
                                      static_cast<unsigned>(st.ulIndex), stOther.pstComp->pszName);
                break;
            }
        }
    }
    return vec;
}

std::string DescribePlace(const FWPKG_PLACE_S &st)
{
    std::string str = Printf("component %s: ", st.pstComp->pszName);
    if (!st.bAvailable) {
        return str + "none (" + st.strWhyNot + ")";
    }
    str += Printf("entry %u", static_cast<unsigned>(st.ulIndex));
    switch (st.pstComp->eKind) {
    case FWPKG_KIND_FLASH:
        str += Printf(" device %s partition %s offset %s size %s", st.pszDevice, st.pstPart->szName,
                      Hex(st.pstPart->ulOffset).c_str(), Hex(st.pstPart->ulSize).c_str());
        break;
    case FWPKG_KIND_LOGO:
        str += " to flash_tool";
        break;
    case FWPKG_KIND_OEM:
        str += " OEM archive";
        break;
    case FWPKG_KIND_UPDATER:
        str += " update program";
        break;
    }
    return str;
}

// " length L flash 0xF fill P% fits" (or why not); " absent" for an entry the package lacks.
std::string DescribeFit(const FWPKG_PLACE_S &st, const SUB_IMAGE_S *pstEntry)
{
    // A zero length counts as absent even when the directory has the entry, as in gaps between the
    // indexes used.
    if (pstEntry == nullptr || pstEntry->FileLength == 0) {
        return " absent";
    }
    std::string str = Printf(" length %u", static_cast<unsigned>(pstEntry->FileLength));
    if (st.pstPart == nullptr) {
        return str;
    }
    // The 100.0 makes the division a floating-point one: 1048576 bytes in a partition of 4194304
    // print as 25.0%.
    str += " flash " + Hex(pstEntry->FlashOffset) +
           Printf(" fill %.1f%%", 100.0 * pstEntry->FileLength / st.pstPart->ulSize);
    std::string strWhy;
    if (FWPKG_Fits(st, pstEntry->FileLength, pstEntry->FlashOffset, &strWhy)) {
        return str + " fits";
    }
    return str + " does not fit (" + strWhy + ")";
}

} // namespace

// Names match exactly, case included. The pointer returned is the table element itself, and
// FWPKG_Place depends on getting that element back.
const FWPKG_COMP_S *FWPKG_FindComponent(std::string_view name)
{
    for (const auto &stComp : g_vecComponents) {
        if (name == stComp.pszName) {
            return &stComp;
        }
    }
    return nullptr;
}

// Places the whole family even for one component, since availability can depend on the entries of
// the others. The match is by address: a copy of a table row is not found and gives the empty
// placement, with bAvailable false and pstComp null.
FWPKG_PLACE_S FWPKG_Place(int iFamily, const FWPKG_COMP_S &stComp)
{
    for (auto &st : PlaceAll(iFamily)) {
        if (st.pstComp == &stComp) {
            return st;
        }
    }
    return {};
}

// pstrWhyNot is written only when the answer is false. A placement without a partition fits at any
// length.
bool FWPKG_Fits(const FWPKG_PLACE_S &stPlace, std::uint32_t ulLength, std::uint32_t ulFlashOffset,
                std::string *pstrWhyNot)
{
    if (stPlace.pstPart == nullptr) {
        return true;
    }
    const FLASH_PART_S &stPart = *stPlace.pstPart;
    // The sums are made in 64 bits because offset plus length can pass the 32-bit range and would
    // wrap to a small, fitting value.
    const std::uint64_t ullPartEnd = std::uint64_t{stPart.ulOffset} + stPart.ulSize;
    if (stPlace.ulFlashType == FLASH_TYPE_NOR) {
        const std::uint64_t ullEnd = std::uint64_t{ulFlashOffset} + ulLength;
        // The image may start anywhere in the partition but must end inside it. With a partition
        // from 0x40000 to 0x60000, 0x10000 bytes at 0x50000 just fit, and one byte more ends at
        // 0x60001 and is refused.
        if (ulFlashOffset < stPart.ulOffset || ullEnd > ullPartEnd) {
            *pstrWhyNot = Printf("%u bytes at %s reach %s, outside partition %s (%s to %s)",
                                 static_cast<unsigned>(ulLength), Hex(ulFlashOffset).c_str(), Hex(ullEnd).c_str(),
                                 stPart.szName, Hex(stPart.ulOffset).c_str(), Hex(ullPartEnd).c_str());
            return false;
        }
    } else if (ulLength > stPart.ulSize) {
        *pstrWhyNot = Printf("%u bytes, partition %s holds %u", static_cast<unsigned>(ulLength), stPart.szName,
                             static_cast<unsigned>(stPart.ulSize));
        return false;
    }
    return true;
}

bool FWPKG_ParseFamily(std::string_view text, int *piFamily, std::string *pstrWhyNot)
{
    int iFamily = -1;
    // Exactly one digit is taken, so "3" is a family while "03", "+3" and "12" leave iFamily at -1
    // and are refused.
    if (text.size() == 1 && text[0] >= '0' && text[0] <= '9') {
        iFamily = text[0] - '0';
    }
    // Both tables must exist, because PlaceAll later dereferences the one and indexes the other
    // without checking.
    if (iFamily < 0 || FLASH_FindLayout(iFamily) == nullptr || FLASH_FindPartTable(iFamily) == nullptr) {
        *pstrWhyNot = "--family " + std::string(text) + ": no board family of that number (0.." +
                      std::to_string(FLASH_FAMILY_COUNT - 1) + ")";
        return false;
    }
    *piFamily = iFamily;
    return true;
}

// Fills pstItem only on success, after the name, the placement, the file and its size have passed
// in that order. The file is looked at with stat here; its data are read later, when the package
// is built.
bool FWPKG_ResolveComponent(int iFamily, std::string_view arg, FWPKG_ITEM_S *pstItem, std::string *pstrWhyNot)
{
    std::size_t ulEq = arg.find('=');
    // Without '=' there is no name to look up, and the null pointer sends this case to the same
    // message as an unknown name.
    const FWPKG_COMP_S *pstComp = ulEq == std::string_view::npos ? nullptr : FWPKG_FindComponent(arg.substr(0, ulEq));
    if (pstComp == nullptr) {
        std::string strNames;
        for (const auto &stComp : g_vecComponents) {
            strNames += std::string(strNames.empty() ? "" : " ") + stComp.pszName;
        }
        *pstrWhyNot = "--component " + std::string(arg) + ": expected NAME=FILE, NAME one of " + strNames;
        return false;
    }
    const FWPKG_PLACE_S stPlace = FWPKG_Place(iFamily, *pstComp);
    if (!stPlace.bAvailable) {
        *pstrWhyNot = "--component " + std::string(arg) + ": " + stPlace.strWhyNot;
        return false;
    }
    std::string strFile(arg.substr(ulEq + 1));
    struct stat st {};
    if (strFile.empty() || ::stat(strFile.c_str(), &st) != 0) {
        *pstrWhyNot = "cannot open " + strFile + ": " + std::strerror(strFile.empty() ? ENOENT : errno);
        return false;
    }
    // This text stands unless FWPKG_Fits replaces it. The size test runs first and short-circuits,
    // so the cast to 32 bits happens only for sizes that survive it.
    std::string strWhy = "larger than 4 GiB";
    if (static_cast<std::uint64_t>(st.st_size) > 0xFFFFFFFFull ||
        !FWPKG_Fits(stPlace, static_cast<std::uint32_t>(st.st_size), stPlace.ulFlashOffset, &strWhy)) {
        *pstrWhyNot = "--component " + std::string(arg) + ": does not fit on family " + std::to_string(iFamily) +
                      ": " + strWhy;
        return false;
    }
    pstItem->ulIndex = stPlace.ulIndex;
    pstItem->strFile = strFile;
    pstItem->ulFlashOffset = stPlace.ulFlashOffset;
    return true;
}

std::string FWPKG_DescribeFamily(int iFamily, const SUB_IMAGE_S *pstDir, std::uint32_t ulCount)
{
    const FLASH_LAYOUT_S &stLayout = *FLASH_FindLayout(iFamily);
    std::string str = Printf("family: %d %s mask 0x%x\n", iFamily,
                             stLayout.ulFlashType == FLASH_TYPE_NOR ? "NOR" : "NAND",
                             static_cast<unsigned>(stLayout.ulUpdateMask));
    for (const auto &st : PlaceAll(iFamily)) {
        str += DescribePlace(st);
        // An unavailable component ends after its reason. For the others an index at or beyond
        // ulCount becomes null, which DescribeFit reports as absent without touching pstDir.
        if (st.bAvailable && pstDir != nullptr) {
            str += DescribeFit(st, st.ulIndex < ulCount ? &pstDir[st.ulIndex] : nullptr);
        }
        str += "\n";
    }
    return str;
}
