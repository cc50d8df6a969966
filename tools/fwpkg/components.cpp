// The component names of the package tool and where each board family's layout puts them.
#include "components.h"

#include "flash/components.h"
#include "flash/env.h"
#include "json.h"
#include "flash/target.h"
#include "update_types.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <vector>

namespace {

// The components a package carries an entry for, kind by kind (those written into a partition
// first), each kind in the order of its slots.
constexpr auto ToolKey = [](const FLASH_COMPONENT_S &stComp) {
    // A component without a tool name gets -1. Otherwise each kind owns a block of
    // FLASH_COMP_SLOTS + 1 keys, the extra one for slot -1. With 8 slots, kind 0 slot 7 gives 8
    // and kind 1 slot -1 gives 9, so the kinds do not overlap.
    return stComp.pszTool == nullptr ? -1 : static_cast<int>(stComp.eKind) * (FLASH_COMP_SLOTS + 1) + stComp.iSlot + 1;
};
constexpr std::size_t TOOL_COUNT = FLASH_CountComponents(ToolKey);

// Built at compile time from the flash component table, so a component is added there and not
// here. The cast of the kind relies on FWPKG_KIND_E using the same numbers as the flash table's
// own enum.
constexpr std::array<FWPKG_COMP_S, TOOL_COUNT> MakeComponents()
{
    std::array<FWPKG_COMP_S, TOOL_COUNT> astComps{};
    std::size_t i = 0;
    for (const FLASH_COMPONENT_S *pstComp : FLASH_OrderComponents<TOOL_COUNT>(ToolKey)) {
        astComps[i++] = {pstComp->pszTool, static_cast<FWPKG_KIND_E>(pstComp->eKind), pstComp->iSlot,
                         pstComp->ulFromActivex, pstComp->ulWriteBits};
    }
    return astComps;
}

// The addresses of these elements serve as identities: a place points at its component here, and
// FWPKG_Place finds it by comparing pointers.
constexpr std::array<FWPKG_COMP_S, TOOL_COUNT> g_vecComponents = MakeComponents();

// Sixteen digits, the prefix and the terminator take 19 characters, so the buffer holds every
// 64-bit value.
std::string Hex(std::uint64_t ullValue)
{
    char sz[24];
    std::snprintf(sz, sizeof(sz), "0x%" PRIx64, ullValue);
    return sz;
}

// Text past 1023 characters is cut. The arguments go on to snprintf as they are, so a std::string
// has to be passed as c_str(); a temporary one lives until the statement that calls this ends.
std::string Printf(const char *pszFmt, auto... args)
{
    char sz[1024];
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
    // A component with a slot reads its entry number from the family's layout. One without a slot
    // lies at a fixed distance from the activex entry, so its number moves with that entry from
    // family to family.
    st.ulIndex = stComp.iSlot >= 0 ? stLayout.astComp[stComp.iSlot].ulImageIndex
                                   : FLASH_ActivexRelIndex(&stLayout, stComp.ulFromActivex);
    // The checks from here on return at the first failure, so their order decides which reason the
    // user reads.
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
    if (stComp.eKind == FWPKG_KIND_FLASH) {
        // Device and partition are stored before the checks that may turn the component down. An
        // unavailable place can therefore still have a partition, and code that uses pstPart to
        // mean "written here" must test bAvailable as well.
        st.pszDevice = stLayout.astComp[stComp.iSlot].pszDevice;
        // The slot's partition as the recorder's plan takes it.
        const FLASH_SLOT_PART_S stSlotPart = FLASH_SlotPart(&stLayout, stComp.iSlot);
        st.pstPart = &pstTable[stSlotPart.iRow];
        if (st.pszDevice == nullptr) {
            st.strWhyNot = Printf("family %d has no %s", iFamily, stComp.pszName);
            return st;
        }
        // The component counts as written when at least one of its bits is in the family's mask;
        // it is turned down only when they share none.
        if ((stLayout.ulUpdateMask & stComp.ulBits) == 0) {
            st.strWhyNot = Printf("family %d never writes %s (selection mask 0x%x)", iFamily, stComp.pszName,
                                  static_cast<unsigned>(stLayout.ulUpdateMask));
            return st;
        }
        if (stSlotPart.bNoPartition) {
            st.strWhyNot = Printf("family %d has no partition for %s", iFamily, stComp.pszName);
            return st;
        }
        // On NOR this is the partition's offset on the chip. On NAND it stays 0, because the data
        // are written from the start of the partition.
        st.ulFlashOffset = stLayout.ulFlashType == FLASH_TYPE_NOR ? st.pstPart->ulOffset : 0;
    }
    st.bAvailable = true;
    return st;
}

// The family's components, those written into a partition first, in the order of their
// partitions on the flash.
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
        if (!st.bAvailable || st.pstComp->eKind == FWPKG_KIND_FLASH) {
            continue;
        }
        for (const auto &stOther : vec) {
            if (stOther.bAvailable && stOther.pstComp->eKind == FWPKG_KIND_FLASH && stOther.ulIndex == st.ulIndex) {
                st.bAvailable = false;
                st.strWhyNot = Printf("on family %d its entry %u is the %s entry", iFamily,
                                      static_cast<unsigned>(st.ulIndex), stOther.pstComp->pszName);
                break;
            }
        }
    }
    // Components with no partition, or one of size zero, take the key 1 << 40, which lies beyond
    // any 32-bit offset, and so go last. The stable sort keeps the table's order among equal keys.
    std::stable_sort(vec.begin(), vec.end(), [](const FWPKG_PLACE_S &a, const FWPKG_PLACE_S &b) {
        auto key = [](const FWPKG_PLACE_S &st) {
            return st.pstPart != nullptr && st.pstPart->ulSize != 0 ? std::uint64_t{st.pstPart->ulOffset}
                                                                    : std::uint64_t{1} << 40;
        };
        return key(a) < key(b);
    });
    return vec;
}

// An unavailable component gets its reason in place of an entry number. The partition and device
// are read only for the flash kind, where PlaceAlone has set both before marking the place
// available.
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
                      Hex(st.pstPart->ulOffset).c_str(), FWPKG_Bytes(st.pstPart->ulSize).c_str());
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
    // An entry beyond the directory's count arrives as null, and one inside it may have length
    // zero; both mean that the package does not carry the component.
    if (pstEntry == nullptr || pstEntry->FileLength == 0) {
        return " absent";
    }
    std::string str = " length " + FWPKG_Bytes(pstEntry->FileLength);
    // Logo, OEM archive and update program have no partition to measure against, so their line
    // ends with the length.
    if (st.pstPart == nullptr) {
        return str;
    }
    str += " flash " + Hex(pstEntry->FlashOffset) + Printf(" fill %.1f%%", FWPKG_FillPercent(st, *pstEntry));
    std::string strWhy;
    if (FWPKG_Fits(st, pstEntry->FileLength, pstEntry->FlashOffset, &strWhy)) {
        return str + " fits";
    }
    return str + " does not fit (" + strWhy + ")";
}

} // namespace

// The whole name must match, including case. The pointer leads into the static table, so it stays
// valid and is fit to hand to FWPKG_Place.
const FWPKG_COMP_S *FWPKG_FindComponent(std::string_view name)
{
    for (const auto &stComp : g_vecComponents) {
        if (name == stComp.pszName) {
            return &stComp;
        }
    }
    return nullptr;
}

FWPKG_PLACE_S FWPKG_Place(int iFamily, const FWPKG_COMP_S &stComp)
{
    // All components are placed even though one is wanted, because whether its entry is shared
    // shows only beside the others. The argument must be the table's own element: a copy has
    // another address, matches nothing and gets a default place.
    for (auto &st : PlaceAll(iFamily)) {
        if (st.pstComp == &stComp) {
            return st;
        }
    }
    return {};
}

bool FWPKG_Fits(const FWPKG_PLACE_S &stPlace, std::uint32_t ulLength, std::uint32_t ulFlashOffset,
                std::string *pstrWhyNot)
{
    // Nothing limits a component that goes to no partition. On this and every other successful
    // path the reason string is left as it was.
    if (stPlace.pstPart == nullptr) {
        return true;
    }
    const FLASH_PART_S &stPart = *stPlace.pstPart;
    // The sum is taken in 64 bits, so a partition that ends exactly at 4 GiB does not wrap round
    // to 0.
    const std::uint64_t ullPartEnd = std::uint64_t{stPart.ulOffset} + stPart.ulSize;
    if (stPlace.ulFlashType == FLASH_TYPE_NOR) {
        const std::uint64_t ullEnd = std::uint64_t{ulFlashOffset} + ulLength;
        // On NOR both ends count, not just the length. With a partition from 0x100000 to 0x180000,
        // 0x70000 bytes at 0x120000 reach 0x190000 and are refused, though they are fewer than the
        // 0x80000 it holds. An end equal to the partition's end is accepted. On NAND the offset is
        // ignored and only the length is compared.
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
    // Just a single digit is read, so "", "07" and "12" leave -1 and fail. A family number of 10
    // or more would need a wider parser here.
    if (text.size() == 1 && text[0] >= '0' && text[0] <= '9') {
        iFamily = text[0] - '0';
    }
    // Both the layout and the partition table must exist, because the placing and map functions
    // use them without testing for null. The output is written only on success.
    if (iFamily < 0 || FLASH_FindLayout(iFamily) == nullptr || FLASH_FindPartTable(iFamily) == nullptr) {
        *pstrWhyNot = "--family " + std::string(text) + ": no board family of that number (0.." +
                      std::to_string(FLASH_FAMILY_COUNT - 1) + ")";
        return false;
    }
    *piFamily = iFamily;
    return true;
}

bool FWPKG_ResolveComponent(int iFamily, std::string_view arg, FWPKG_ITEM_S *pstItem, std::string *pstrWhyNot)
{
    std::size_t ulEq = arg.find('=');
    // An argument without "=" is treated like an unknown name, so both get the message that lists
    // the valid names.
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
    // The split is at the first "=", so the file name may contain others: "NAME=a=b.bin" opens
    // a=b.bin.
    std::string strFile(arg.substr(ulEq + 1));
    struct stat st {};
    if (strFile.empty() || ::stat(strFile.c_str(), &st) != 0) {
        *pstrWhyNot = "cannot open " + strFile + ": " + std::strerror(strFile.empty() ? ENOENT : errno);
        return false;
    }
    // Preset for the size test, which leaves no reason of its own. When FWPKG_Fits is the one to
    // fail, it overwrites this text.
    std::string strWhy = "larger than 4 GiB";
    // The size is tested before the cast to 32 bits: a file of 0x100000010 bytes would otherwise
    // shrink to 0x10 and seem to fit.
    if (static_cast<std::uint64_t>(st.st_size) > 0xFFFFFFFFull ||
        !FWPKG_Fits(stPlace, static_cast<std::uint32_t>(st.st_size), stPlace.ulFlashOffset, &strWhy)) {
        *pstrWhyNot =
            "--component " + std::string(arg) + ": does not fit on family " + std::to_string(iFamily) + ": " + strWhy;
        return false;
    }
    // The item is filled only after every check has passed, so a caller that gets false finds it
    // untouched.
    pstItem->ulIndex = stPlace.ulIndex;
    pstItem->strFile = strFile;
    pstItem->ulFlashOffset = stPlace.ulFlashOffset;
    return true;
}

// Without a directory each line gives only the component's place; with one, an available component
// also gets its length and fit. The family must have been checked beforehand, as its layout is
// used directly.
std::string FWPKG_DescribeFamily(int iFamily, const SUB_IMAGE_S *pstDir, std::uint32_t ulCount)
{
    const FLASH_LAYOUT_S &stLayout = *FLASH_FindLayout(iFamily);
    std::string str =
        Printf("family: %d %s mask 0x%x\n", iFamily, stLayout.ulFlashType == FLASH_TYPE_NOR ? "NOR" : "NAND",
               static_cast<unsigned>(stLayout.ulUpdateMask));
    for (const auto &st : PlaceAll(iFamily)) {
        str += DescribePlace(st);
        if (st.bAvailable && pstDir != nullptr) {
            str += DescribeFit(st, st.ulIndex < ulCount ? &pstDir[st.ulIndex] : nullptr);
        }
        str += "\n";
    }
    return str;
}

// Gives the exact count and a rounded size, so 3145728 becomes "3145728 (3.00 MiB)".
std::string FWPKG_Bytes(std::uint64_t ullBytes)
{
    return Printf("%" PRIu64 " (%.2f MiB)", ullBytes, static_cast<double>(ullBytes) / (1024.0 * 1024.0));
}

// On NOR the gap between the partition's start and the entry counts as used. For a partition at
// 0x100000 of size 0x80000, 0x40000 bytes at 0x120000 use 0x60000, which is 75%. The result is not
// capped, so data that are too long give more than 100.
double FWPKG_FillPercent(const FWPKG_PLACE_S &stPlace, const SUB_IMAGE_S &stEntry)
{
    if (stPlace.pstPart == nullptr || stPlace.pstPart->ulSize == 0) {
        return 0.0;
    }
    const std::uint64_t ullFlash = stEntry.FlashOffset;
    const std::uint64_t ullUsed =
        std::uint64_t{stEntry.FileLength} +
        (stPlace.ulFlashType == FLASH_TYPE_NOR ? ullFlash - std::min<std::uint64_t>(ullFlash, stPlace.pstPart->ulOffset)
                                               : 0);
    return 100.0 * static_cast<double>(ullUsed) / stPlace.pstPart->ulSize;
}

namespace {

// These words are written as the "kind" field of the family JSON, so changing one changes that
// output.
const char *KindName(FWPKG_KIND_E e)
{
    switch (e) {
    case FWPKG_KIND_FLASH:
        return "partition";
    case FWPKG_KIND_LOGO:
        return "boot logo";
    case FWPKG_KIND_OEM:
        return "OEM archive";
    case FWPKG_KIND_UPDATER:
        return "update program";
    }
    return "";
}

// A directory entry of length zero is still returned, so callers must test FileLength before they
// treat the component as present.
const SUB_IMAGE_S *EntryOf(const FWPKG_PLACE_S &st, const SUB_IMAGE_S *pstDir, std::uint32_t ulCount)
{
    return pstDir != nullptr && st.bAvailable && st.ulIndex < ulCount ? &pstDir[st.ulIndex] : nullptr;
}

// The recorder's device of a partition row, "" for a row no component or environment uses.
std::string RowDevice(const FLASH_LAYOUT_S &stLayout, int iRow)
{
    // Several slots can be tried for one row, and the first that has a device wins. The
    // environment rows are looked at only when no component names a device for them.
    for (int iSlot = 0; iSlot < FLASH_COMP_SLOTS; ++iSlot) {
        if (FLASH_RowOfSlot(iSlot) == iRow && stLayout.astComp[iSlot].pszDevice != nullptr) {
            return stLayout.astComp[iSlot].pszDevice;
        }
    }
    if (iRow == FLASH_ROW_ENV) {
        return FLASH_EnvDevices().pszEnv;
    }
    if (iRow == FLASH_ROW_BACKENV) {
        return FLASH_EnvDevices().pszBak;
    }
    return "";
}

// The pointers own nothing: the partition lies in the family's table, the entry in the caller's
// directory and the place in vecPlaces of the same MAP_S.
struct MAP_ROW_S {
    int iRow = 0;
    const FLASH_PART_S *pstPart = nullptr;
    std::string strDevice;
    const FWPKG_PLACE_S *pstPlace = nullptr; // the component written into it
    const SUB_IMAGE_S *pstEntry = nullptr; // its entry, when the package carries it
    std::uint64_t ullDataStart = 0; // chip range the data take
    std::uint64_t ullDataEnd = 0;
};

// Rows point into vecPlaces, so that vector must not grow or be sorted once they are built. Moving
// the whole map keeps the pointers good, but a copy's rows would still point into the source.
struct MAP_S {
    const FLASH_LAYOUT_S *pstLayout = nullptr;
    std::vector<FWPKG_PLACE_S> vecPlaces;
    std::vector<MAP_ROW_S> vecRows; // in chip order
    std::uint64_t ullStart = 0;
    std::uint64_t ullEnd = 0;
};

// Joins three sources for each partition: the family's table, the component placed there and the
// package's entry for it. The directory may be null, which leaves every row without an entry. The
// result borrows from that directory, so the directory must outlive it.
MAP_S BuildMap(int iFamily, const SUB_IMAGE_S *pstDir, std::uint32_t ulCount)
{
    MAP_S st;
    st.pstLayout = FLASH_FindLayout(iFamily);
    const FLASH_PART_S *pstTable = FLASH_FindPartTable(iFamily);
    st.vecPlaces = PlaceAll(iFamily);
    bool bFirst = true;
    // The row for the whole chip is skipped, since it would cover all the others; it is used after
    // the loop to widen the range.
    for (int iRow = FLASH_ROW_CHIP + 1; iRow < FLASH_PART_ROWS; ++iRow) {
        if (pstTable[iRow].ulSize == 0) {
            continue;
        }
        MAP_ROW_S stRow;
        stRow.iRow = iRow;
        stRow.pstPart = &pstTable[iRow];
        stRow.strDevice = RowDevice(*st.pstLayout, iRow);
        for (const auto &stPlace : st.vecPlaces) {
            // Compares addresses, which works because places and rows both point into this
            // family's one table. The bAvailable test matters, as a component that was turned down
            // may still carry a partition.
            if (stPlace.bAvailable && stPlace.pstPart == stRow.pstPart) {
                stRow.pstPlace = &stPlace;
            }
        }
        if (stRow.pstPlace != nullptr) {
            stRow.pstEntry = EntryOf(*stRow.pstPlace, pstDir, ulCount);
            // From here on a null entry means "not in the package", so the code that prints rows
            // needs no length test.
            if (stRow.pstEntry != nullptr && stRow.pstEntry->FileLength == 0) {
                stRow.pstEntry = nullptr;
            }
        }
        if (stRow.pstEntry != nullptr) {
            // NAND writes from the partition's start, NOR at the entry's FlashOffset.
            stRow.ullDataStart =
                st.pstLayout->ulFlashType == FLASH_TYPE_NOR ? stRow.pstEntry->FlashOffset : stRow.pstPart->ulOffset;
            stRow.ullDataEnd = stRow.ullDataStart + stRow.pstEntry->FileLength;
        }
        const std::uint64_t ullEnd = std::uint64_t{stRow.pstPart->ulOffset} + stRow.pstPart->ulSize;
        // The first row sets the start outright; a minimum taken against the initial 0 would pin
        // the map to address 0 even when the flash range begins later.
        st.ullStart = bFirst ? stRow.pstPart->ulOffset : std::min<std::uint64_t>(st.ullStart, stRow.pstPart->ulOffset);
        st.ullEnd = std::max(st.ullEnd, ullEnd);
        bFirst = false;
        st.vecRows.push_back(stRow);
    }
    // The chip row can only widen the range, which lets free space before the first partition or
    // after the last one show up.
    const FLASH_PART_S &stChip = pstTable[FLASH_ROW_CHIP];
    if (stChip.ulSize != 0) {
        st.ullStart = std::min<std::uint64_t>(st.ullStart, stChip.ulOffset);
        st.ullEnd = std::max<std::uint64_t>(st.ullEnd, std::uint64_t{stChip.ulOffset} + stChip.ulSize);
    }
    // Rows get their final order here. Their index then serves as the letter in the map, and the
    // search for gaps in the text relies on rising offsets.
    std::stable_sort(st.vecRows.begin(), st.vecRows.end(),
                     [](const MAP_ROW_S &a, const MAP_ROW_S &b) { return a.pstPart->ulOffset < b.pstPart->ulOffset; });
    return st;
}

constexpr int MAP_COLUMNS = 64;
constexpr int MAP_LINES = 2;

std::string FillBar(double dPercent)
{
    constexpr int BAR = 20;
    // Rounds to the nearest of 20 cells: 12% gives 2.4 and shows 2, while 13% gives 2.6 and shows
    // 3.
    int iFull = static_cast<int>(dPercent / 100.0 * BAR + 0.5);
    // Without the clamp, a fill of 130% would ask for 26 cells and make the count of dots
    // negative, which turns into a huge length once cast.
    iFull = std::clamp(iFull, 0, BAR);
    return "[" + std::string(static_cast<std::size_t>(iFull), '#') +
           std::string(static_cast<std::size_t>(BAR - iFull), '.') + "]";
}

} // namespace

FwJson FWPKG_FamilyJson(int iFamily, const SUB_IMAGE_S *pstDir, std::uint32_t ulCount)
{
    FwJson arr = FwJson::Array();
    for (const auto &st : PlaceAll(iFamily)) {
        FwJson obj = FwJson::Object();
        obj.Add("name", FwJson::Str(st.pstComp->pszName));
        obj.Add("kind", FwJson::Str(KindName(st.pstComp->eKind)));
        obj.Add("available", FwJson::Bool(st.bAvailable));
        // An unavailable component ends here with its reason, so its object has no entry, device
        // or partition keys.
        if (!st.bAvailable) {
            obj.Add("why_not", FwJson::Str(st.strWhyNot));
            arr.Push(obj);
            continue;
        }
        obj.Add("entry", FwJson::Int(st.ulIndex));
        const bool bFlash = st.pstComp->eKind == FWPKG_KIND_FLASH;
        obj.Add("device", bFlash ? FwJson::Str(st.pszDevice) : FwJson::Null());
        obj.Add("partition", bFlash ? FwJson::Str(st.pstPart->szName) : FwJson::Null());
        obj.Add("partition_offset", bFlash ? FwJson::Int(st.pstPart->ulOffset) : FwJson::Null());
        obj.Add("partition_size", bFlash ? FwJson::Int(st.pstPart->ulSize) : FwJson::Null());
        // Without a package these keys are missing altogether; with one they are present, and null
        // where the component is absent.
        if (pstDir != nullptr) {
            const SUB_IMAGE_S *pstEntry = EntryOf(st, pstDir, ulCount);
            const bool bPresent = pstEntry != nullptr && pstEntry->FileLength != 0;
            obj.Add("present", FwJson::Bool(bPresent));
            obj.Add("length", bPresent ? FwJson::Int(pstEntry->FileLength) : FwJson::Null());
            obj.Add("flash_offset", bPresent ? FwJson::Int(pstEntry->FlashOffset) : FwJson::Null());
            std::string strWhy;
            // An absent component counts as fitting so that why_not stays null. The "fits" field
            // itself is null in that case, and also for components with no partition.
            const bool bFits = !bPresent || FWPKG_Fits(st, pstEntry->FileLength, pstEntry->FlashOffset, &strWhy);
            obj.Add("fill_percent",
                    bPresent && bFlash ? FwJson::Percent(FWPKG_FillPercent(st, *pstEntry)) : FwJson::Null());
            obj.Add("fits", bPresent && bFlash ? FwJson::Bool(bFits) : FwJson::Null());
            obj.Add("why_not", bFits ? FwJson::Null() : FwJson::Str(strWhy));
        }
        arr.Push(obj);
    }
    return arr;
}

// Draws the flash as two lines of 64 columns, then lists each partition under the letter it has in
// the drawing. The package name and the directory are tested separately: the name only changes the
// legend, the directory adds the entry columns.
std::string FWPKG_MapText(int iFamily, const char *pszPackage, const SUB_IMAGE_S *pstDir, std::uint32_t ulCount)
{
    const MAP_S stMap = BuildMap(iFamily, pstDir, ulCount);
    const bool bNor = stMap.pstLayout->ulFlashType == FLASH_TYPE_NOR;
    const std::uint64_t ullSpan = stMap.ullEnd - stMap.ullStart;
    const int iColumns = MAP_COLUMNS * MAP_LINES;
    // Kept as a double so that rounding does not add up across the columns. A range of 128 MiB
    // over 128 columns gives 1 MiB each, and the second line then starts 0x4000000 after the
    // first.
    const double dColumn = static_cast<double>(ullSpan) / iColumns;
    std::string str = Printf("family %d: %s flash, %s from %s to %s\n", iFamily, bNor ? "NOR" : "NAND",
                             FWPKG_Bytes(ullSpan).c_str(), Hex(stMap.ullStart).c_str(), Hex(stMap.ullEnd).c_str());
    str += Printf("one column: %.2f MiB; each partition has its letter", dColumn / (1024.0 * 1024.0));
    str += pszPackage != nullptr ? Printf(", capital where %s puts data, small for the rest\n", pszPackage) : "\n";

    // Each column shows the partition that covers most of it; '.' where none does.
    std::vector<int> vecShown(stMap.vecRows.size(), 0);
    for (int iLine = 0; iLine < MAP_LINES; ++iLine) {
        const std::uint64_t ullLineStart = stMap.ullStart + static_cast<std::uint64_t>(dColumn * iLine * MAP_COLUMNS);
        std::string strLine = Printf("%10s |", Hex(ullLineStart).c_str());
        for (int iCol = iLine * MAP_COLUMNS; iCol < (iLine + 1) * MAP_COLUMNS; ++iCol) {
            const double dLo = static_cast<double>(stMap.ullStart) + dColumn * iCol;
            const double dHi = dLo + dColumn;
            double dBest = 0;
            std::size_t ulBest = stMap.vecRows.size();
            for (std::size_t i = 0; i < stMap.vecRows.size(); ++i) {
                const FLASH_PART_S &stPart = *stMap.vecRows[i].pstPart;
                // The overlap is zero or negative when the partition lies outside the column, and
                // dBest starts at 0, so such a partition is not chosen. With equal overlaps the
                // earlier row keeps the column.
                const double dOver = std::min(dHi, static_cast<double>(stPart.ulOffset) + stPart.ulSize) -
                                     std::max(dLo, static_cast<double>(stPart.ulOffset));
                if (dOver > dBest) {
                    dBest = dOver;
                    ulBest = i;
                }
            }
            if (ulBest == stMap.vecRows.size()) {
                strLine += '.';
                continue;
            }
            const MAP_ROW_S &stRow = stMap.vecRows[ulBest];
            // Counts the columns won by each partition; one that ends with none gets a note in the
            // table, since its letter is not in the drawing.
            ++vecShown[ulBest];
            // The middle of the column decides whether it counts as data. In a column of 1 MiB,
            // data that reach only 0.4 MiB into it leave the letter small.
            const double dMid = (dLo + dHi) / 2;
            const bool bData = stRow.pstEntry != nullptr && dMid >= static_cast<double>(stRow.ullDataStart) &&
                               dMid < static_cast<double>(stRow.ullDataEnd);
            strLine += static_cast<char>((bData ? 'A' : 'a') + static_cast<int>(ulBest));
        }
        str += strLine + "|\n";
    }
    str += Printf("%10s\n", Hex(stMap.ullEnd).c_str());

    str += Printf("  %-3s %-16s %-10s %-10s %-10s %24s  %-12s", "key", "partition", "device", "offset", "end", "size",
                  "component");
    str += pstDir != nullptr ? Printf(" %-5s %24s  %s\n", "entry", "bytes", "fill") : "\n";
    std::uint64_t ullPrevEnd = stMap.ullStart;
    for (std::size_t i = 0; i < stMap.vecRows.size(); ++i) {
        const MAP_ROW_S &stRow = stMap.vecRows[i];
        const FLASH_PART_S &stPart = *stRow.pstPart;
        const std::uint64_t ullEnd = std::uint64_t{stPart.ulOffset} + stPart.ulSize;
        // Shows free space between partitions, measured from the furthest end seen so far.
        if (stPart.ulOffset > ullPrevEnd) {
            str += Printf("  %-3s %-16s %-10s %-10s %-10s %24s\n", "", "(no partition)", "", Hex(ullPrevEnd).c_str(),
                          Hex(stPart.ulOffset).c_str(), FWPKG_Bytes(stPart.ulOffset - ullPrevEnd).c_str());
        }
        // The maximum matters when partitions overlap: after one ending at 0x100000, another
        // ending at 0x40000 must not pull the mark back and report a gap that is already covered.
        ullPrevEnd = std::max(ullPrevEnd, ullEnd);
        std::string strComp = stRow.pstPlace != nullptr ? stRow.pstPlace->pstComp->pszName : "-";
        str +=
            Printf("  %-3c %-16s %-10s %-10s %-10s %24s  %-12s", static_cast<char>('a' + static_cast<int>(i)),
                   stPart.szName, stRow.strDevice.empty() ? "-" : stRow.strDevice.c_str(), Hex(stPart.ulOffset).c_str(),
                   Hex(ullEnd).c_str(), FWPKG_Bytes(stPart.ulSize).c_str(), strComp.c_str());
        // Rows that no component is written to, such as the environment, have no entry to show and
        // end after the component column.
        if (pstDir != nullptr && stRow.pstPlace != nullptr) {
            str += Printf(" %-5u", static_cast<unsigned>(stRow.pstPlace->ulIndex));
            if (stRow.pstEntry == nullptr) {
                str += Printf(" %24s  %s", "-", "not in the package");
            } else {
                const double dFill = FWPKG_FillPercent(*stRow.pstPlace, *stRow.pstEntry);
                std::string strWhy;
                const bool bFits =
                    FWPKG_Fits(*stRow.pstPlace, stRow.pstEntry->FileLength, stRow.pstEntry->FlashOffset, &strWhy);
                str += Printf(" %24s  %5.1f%% %s%s", FWPKG_Bytes(stRow.pstEntry->FileLength).c_str(), dFill,
                              FillBar(dFill).c_str(), bFits ? "" : " does not fit");
            }
        }
        if (vecShown[i] == 0) {
            str += "  (narrower than a column)";
        }
        // Removes the padding that fixed-width columns leave when nothing follows them, so lines
        // do not end in spaces.
        while (!str.empty() && str.back() == ' ') {
            str.pop_back();
        }
        str += "\n";
    }
    // The range may reach past the last partition when the chip row is larger, and that remainder
    // is listed as free too.
    if (stMap.ullEnd > ullPrevEnd) {
        str += Printf("  %-3s %-16s %-10s %-10s %-10s %24s\n", "", "(no partition)", "", Hex(ullPrevEnd).c_str(),
                      Hex(stMap.ullEnd).c_str(), FWPKG_Bytes(stMap.ullEnd - ullPrevEnd).c_str());
    }
    // Logo, OEM archive and update program have no row in the table, so the ones the package
    // carries are listed separately here.
    if (pstDir != nullptr) {
        for (const auto &stPlace : stMap.vecPlaces) {
            const SUB_IMAGE_S *pstEntry = EntryOf(stPlace, pstDir, ulCount);
            if (stPlace.pstComp->eKind != FWPKG_KIND_FLASH && pstEntry != nullptr && pstEntry->FileLength != 0) {
                str += Printf("  not in a partition: %s, entry %u, %s\n", stPlace.pstComp->pszName,
                              static_cast<unsigned>(stPlace.ulIndex), FWPKG_Bytes(pstEntry->FileLength).c_str());
            }
        }
    }
    return str;
}

// Uses the same map as the text form but leaves out the gaps between partitions and the components
// that have no partition. A reader can work out the gaps from each "offset" and "end".
FwJson FWPKG_MapJson(int iFamily, const char *pszPackage, const SUB_IMAGE_S *pstDir, std::uint32_t ulCount)
{
    const MAP_S stMap = BuildMap(iFamily, pstDir, ulCount);
    FwJson root = FwJson::Object();
    root.Add("format", FwJson::Str("fwpkg-map/1"));
    root.Add("family", FwJson::Int(iFamily));
    root.Add("flash", FwJson::Str(stMap.pstLayout->ulFlashType == FLASH_TYPE_NOR ? "NOR" : "NAND"));
    root.Add("package", pszPackage != nullptr ? FwJson::Str(pszPackage) : FwJson::Null());
    root.Add("start", FwJson::Int(static_cast<std::int64_t>(stMap.ullStart)));
    root.Add("end", FwJson::Int(static_cast<std::int64_t>(stMap.ullEnd)));
    FwJson arr = FwJson::Array();
    for (const MAP_ROW_S &stRow : stMap.vecRows) {
        const FLASH_PART_S &stPart = *stRow.pstPart;
        FwJson obj = FwJson::Object();
        obj.Add("name", FwJson::Str(stPart.szName));
        obj.Add("device", stRow.strDevice.empty() ? FwJson::Null() : FwJson::Str(stRow.strDevice));
        obj.Add("offset", FwJson::Int(stPart.ulOffset));
        obj.Add("size", FwJson::Int(stPart.ulSize));
        obj.Add("end", FwJson::Int(static_cast<std::int64_t>(std::uint64_t{stPart.ulOffset} + stPart.ulSize)));
        obj.Add("component",
                stRow.pstPlace != nullptr ? FwJson::Str(stRow.pstPlace->pstComp->pszName) : FwJson::Null());
        // The entry number comes from the layout, so it is given even when no package was read or
        // the package lacks that entry.
        obj.Add("entry", stRow.pstPlace != nullptr ? FwJson::Int(stRow.pstPlace->ulIndex) : FwJson::Null());
        // As in the family JSON, these keys appear only when there is a directory, and are null
        // for a partition whose component the package lacks.
        if (pstDir != nullptr) {
            const SUB_IMAGE_S *pstEntry = stRow.pstEntry;
            std::string strWhy;
            obj.Add("bytes", pstEntry != nullptr ? FwJson::Int(pstEntry->FileLength) : FwJson::Null());
            // This is an address on the chip, not an offset within the partition: the entry's own
            // offset on NOR and the partition's start on NAND.
            obj.Add("data_offset",
                    pstEntry != nullptr ? FwJson::Int(static_cast<std::int64_t>(stRow.ullDataStart)) : FwJson::Null());
            obj.Add("fill_percent", pstEntry != nullptr ? FwJson::Percent(FWPKG_FillPercent(*stRow.pstPlace, *pstEntry))
                                                        : FwJson::Null());
            obj.Add("fits", pstEntry != nullptr ? FwJson::Bool(FWPKG_Fits(*stRow.pstPlace, pstEntry->FileLength,
                                                                          pstEntry->FlashOffset, &strWhy))
                                                : FwJson::Null());
        }
        arr.Push(obj);
    }
    root.Add("partitions", arr);
    return root;
}
