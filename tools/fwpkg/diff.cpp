/*
 * Compares two update packages and prints the result as diff-style text or as JSON. FWPKG_Diff has
 * ReadPackage load each file into a PACKAGE_S, then Items turns the pair into a fixed sequence of
 * named items, each with one text per package. Whether those two texts are equal is the only test
 * of sameness, so a value left out of them cannot make the packages differ. PackageJson writes out
 * the same PACKAGE_S data and may show more than was compared. The exit status carries the verdict
 * in both output forms.
 */
#include "diff.h"

#include "components.h"
#include "extent.h"
#include "json.h"
#include "options.h"

#include "fd_io.h"
#include "package/packet.h"
#include "package_file.h"
#include "package/signature.h"
#include "packet_types.h"
#include "unique_fd.h"

#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <openssl/evp.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Exit statuses in the manner of diff(1): a script can tell packages that differ (1) from a
// comparison that could not be made (2).
constexpr int EXIT_SAME = 0;
constexpr int EXIT_DIFFERENT = 1;
constexpr int EXIT_ERROR = 2;

struct ENTRY_S {
    std::uint32_t ulIndex = 0;
    SUB_IMAGE_S stEntry{};
    std::optional<std::string> sha256; // none when the file ends before the entry's data
};

// Filled by ReadPackage and usable only if that returned true; after a failure it may be half
// filled.
struct PACKAGE_S {
    std::string strFile;
    std::uint64_t ullSize = 0;
    PACKET_HEAD_FIELDS_S stFields{};
    std::vector<std::string> vecCompat;
    // The count word as the file gives it, not capped, so it can be larger than the number of
    // entries read.
    std::uint32_t ulCount = 0;
    std::vector<ENTRY_S> vecEntries; // the entries that hold data, in index order
    PACKET_SIG_STATE_E eSigState = PACKET_SIG_ABSENT;
    // Holds a key and signed length to rely on only when eSigState is PACKET_SIG_VALID; SignerText
    // and PackageJson check that first.
    PACKET_SIG_BLOCK_S stSig;
    FWPKG_EXTENT_S stExtent;
};

// Lets unique_ptr free the digest context on each of the early returns in Sha256.
struct MdCtxFree {
    void operator()(EVP_MD_CTX *p) const
    {
        EVP_MD_CTX_free(p);
    }
};

std::string Hex(const unsigned char *puc, std::size_t ulLen)
{
    return FwJson::Hex(std::string_view(reinterpret_cast<const char *>(puc), ulLen));
}

// SHA-256 of ulLength bytes at ulOffset, read with read(); none when the file ends first.
std::optional<std::string> Sha256(int iFd, std::uint32_t ulOffset, std::uint32_t ulLength, bool *pbFailed)
{
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    // Reading starts at the file's current position, so the seek must come before the loop.
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 || ::lseek(iFd, ulOffset, SEEK_SET) < 0) {
        *pbFailed = true;
        return std::nullopt;
    }
    std::vector<unsigned char> vecBuf(PACKET_COPY_BUFFER_SIZE);
    std::uint64_t ullLeft = ulLength;
    while (ullLeft > 0) {
        // Capping the last read at what is left keeps bytes that follow the entry out of the
        // digest.
        std::size_t ulWant = ullLeft < vecBuf.size() ? static_cast<std::size_t>(ullLeft) : vecBuf.size();
        ssize_t n = UPDATE_ReadFull(iFd, vecBuf.data(), ulWant);
        if (n < 0) {
            *pbFailed = true;
            return std::nullopt;
        }
        // End of file before the entry is complete is a finding about the package, not a read
        // error. *pbFailed stays as it was, and the caller goes on with an entry that has no
        // digest.
        if (n == 0) {
            return std::nullopt;
        }
        if (EVP_DigestUpdate(ctx.get(), vecBuf.data(), static_cast<std::size_t>(n)) != 1) {
            *pbFailed = true;
            return std::nullopt;
        }
        ullLeft -= static_cast<std::uint64_t>(n);
    }
    std::array<unsigned char, 32> aucDigest{};
    unsigned int uiLen = 0;
    if (EVP_DigestFinal_ex(ctx.get(), aucDigest.data(), &uiLen) != 1 || uiLen != aucDigest.size()) {
        *pbFailed = true;
        return std::nullopt;
    }
    return Hex(aucDigest.data(), aucDigest.size());
}

// Loads all that the comparison needs from one package. Returns false, with the reason on stderr,
// if the file cannot be opened or read or ends before the directory. Data cut off further on does
// not fail it: such an entry is kept without a digest.
bool ReadPackage(const std::string &strFile, PACKAGE_S *pst)
{
    pst->strFile = strFile;
    UniqueFd fd(::open(strFile.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) {
        std::fprintf(stderr, "fwpkg: diff: cannot open %s: %s\n", strFile.c_str(), std::strerror(errno));
        return false;
    }
    pst->ullSize = static_cast<std::uint64_t>(st.st_size);
    PACKET_HEAD_AREA_S stHead;
    const bool bRead = UPDATE_ReadHeadArea(fd.get(), &stHead);
    // A failed read leaves its reason in errno; a file that is merely too short has none, hence
    // the separate message.
    if (!bRead || !stHead.HasCount()) {
        std::fprintf(stderr, "fwpkg: diff: %s: %s\n", strFile.c_str(),
                     !bRead ? std::strerror(errno) : "the file ends before the directory");
        return false;
    }
    char szHead[PACKET_HEAD_TEXT_SIZE];
    std::memcpy(szHead, stHead.HeadText(), sizeof(szHead));
    PACKET_SplitHead(szHead, sizeof(szHead), &pst->stFields);
    // The extra zero byte ends the string even when the list fills its whole field.
    char szList[PACKET_COMPAT_LIST_SIZE + 1] = {};
    std::memcpy(szList, stHead.CompatList(), PACKET_COMPAT_LIST_SIZE);
    std::string_view list(szList);
    // Splits the list at each '$'. For "A$B" the first pass takes "A" and moves ulStart to 2; the
    // second finds no separator, takes the rest, "B", and stops. An empty list gives no names, not
    // one empty name.
    for (std::size_t ulStart = 0; !list.empty();) {
        std::size_t ulSep = list.find('$', ulStart);
        pst->vecCompat.emplace_back(list.substr(ulStart, ulSep == std::string_view::npos ? ulSep : ulSep - ulStart));
        if (ulSep == std::string_view::npos) {
            break;
        }
        ulStart = ulSep + 1;
    }
    pst->ulCount = stHead.CountWord();
    // The count comes from the file and may exceed the directory's room, so the loop is bounded by
    // PACKET_MAX_ENTRIES while ulCount keeps the stated number for the report.
    const std::uint32_t ulShown = pst->ulCount < PACKET_MAX_ENTRIES ? pst->ulCount : PACKET_MAX_ENTRIES;
    bool bFailed = false;
    for (std::uint32_t i = 0; i < ulShown; ++i) {
        ENTRY_S stItem;
        stItem.ulIndex = i;
        PACKET_DecodeEntry(stHead.EntryBytes(i), &stItem.stEntry);
        // Entries without data are dropped but keep their place in the numbering: with entry 1
        // empty, the vector holds indexes 0 and 2. Look entries up by ulIndex, not by position.
        if (stItem.stEntry.FileLength == 0) {
            continue;
        }
        stItem.sha256 = Sha256(fd.get(), stItem.stEntry.FileOffset, stItem.stEntry.FileLength, &bFailed);
        pst->vecEntries.push_back(stItem);
    }
    pst->eSigState = PACKET_ReadSigBlock(fd.get(), &pst->stSig);
    // Sha256 only ever sets bFailed, so one check after the loop covers every entry. An unreadable
    // signature block ends here too, which is why SignerText need not handle that state.
    if (bFailed || pst->eSigState == PACKET_SIG_UNREADABLE || !FWPKG_ReadExtent(strFile.c_str(), &pst->stExtent)) {
        std::fprintf(stderr, "fwpkg: diff: cannot read %s\n", strFile.c_str());
        return false;
    }
    return true;
}

// The text by which an entry is compared. It is never empty, so Items can use an empty string to
// mean that the package has no such entry.
std::string EntryText(const ENTRY_S &st)
{
    char sz[256];
    // Where the data sit in the file is left out: a longer entry before them moves them.
    std::snprintf(sz, sizeof(sz), "name %s length %s flash 0x%08" PRIX32 " sha256 ", st.stEntry.FileName,
                  FWPKG_Bytes(st.stEntry.FileLength).c_str(), st.stEntry.FlashOffset);
    return sz + (st.sha256 ? *st.sha256 : std::string("(the file ends before the data)"));
}

// Gives the whole key beside its fingerprint, so two signers compare equal only if key and signed
// length both match.
std::string SignerText(const PACKAGE_S &st)
{
    if (st.eSigState == PACKET_SIG_VALID) {
        return "key fingerprint " + PACKET_KeyFingerprint(st.stSig.aucKey) + " key " +
               Hex(st.stSig.aucKey.data(), st.stSig.aucKey.size()) + " signed " +
               std::to_string(st.stSig.ullSignedLength) + " bytes";
    }
    return st.eSigState == PACKET_SIG_DAMAGED ? "signature block damaged" : "not signed";
}

std::string CompatText(const PACKAGE_S &st)
{
    std::string str;
    for (const auto &strName : st.vecCompat) {
        str += (str.empty() ? "" : "$") + strName;
    }
    return str;
}

// One package's side of the JSON report. It includes each entry's file offset, which the
// comparison ignores, so "a" and "b" can show different offsets while "same" is true.
FwJson PackageJson(const PACKAGE_S &st)
{
    FwJson compat = FwJson::Array();
    for (const auto &strName : st.vecCompat) {
        compat.Push(FwJson::Str(strName));
    }
    FwJson entries = FwJson::Array();
    for (const auto &stItem : st.vecEntries) {
        entries.Push(FwJson::Object()
                         .Add("index", FwJson::Int(stItem.ulIndex))
                         .Add("name", FwJson::Str(stItem.stEntry.FileName))
                         .Add("length", FwJson::Int(stItem.stEntry.FileLength))
                         .Add("offset", FwJson::Int(stItem.stEntry.FileOffset))
                         .Add("flash_offset", FwJson::Int(stItem.stEntry.FlashOffset))
                         .Add("sha256", stItem.sha256 ? FwJson::Str(*stItem.sha256) : FwJson::Null()));
    }
    // Stays null for a package without a signature; a damaged block gives an object with only its
    // state.
    FwJson signer = FwJson::Null();
    if (st.eSigState == PACKET_SIG_VALID) {
        signer = FwJson::Object()
                     .Add("state", FwJson::Str("signed"))
                     .Add("key", FwJson::Str(Hex(st.stSig.aucKey.data(), st.stSig.aucKey.size())))
                     .Add("fingerprint", FwJson::Str(PACKET_KeyFingerprint(st.stSig.aucKey)))
                     .Add("signed_length", FwJson::Int(static_cast<std::int64_t>(st.stSig.ullSignedLength)));
    } else if (st.eSigState == PACKET_SIG_DAMAGED) {
        signer = FwJson::Object().Add("state", FwJson::Str("damaged"));
    }
    return FwJson::Object()
        .Add("file", FwJson::Str(st.strFile))
        .Add("size", FwJson::Int(static_cast<std::int64_t>(st.ullSize)))
        .Add("inner", FwJson::Str(st.stFields.szInnerVersion))
        .Add("unnamed", FwJson::Str(st.stFields.szUnnamed))
        .Add("pub", FwJson::Str(st.stFields.szPubVersion))
        .Add("crc_sum_text", st.stFields.iFieldCount >= 4 ? FwJson::Str(st.stFields.szCrcSum) : FwJson::Null())
        .Add("compat", compat)
        .Add("count", FwJson::Int(st.ulCount))
        .Add("entries", entries)
        .Add("signature", signer)
        .Add("truncated", FWPKG_TruncationJson(st.stExtent));
}

// The items of a review, each with its text for A and for B (empty: the package has none).
struct ITEM_S {
    // Also what the JSON "differences" array lists, so changing a name changes the output format.
    std::string strName;
    std::string strA;
    std::string strB;
};

// Builds the items in the order they are reported. Both packages go through the same text
// functions, so equal data gives equal strings.
std::vector<ITEM_S> Items(const PACKAGE_S &a, const PACKAGE_S &b)
{
    const auto crcText = [](const PACKAGE_S &st) {
        return st.stFields.iFieldCount >= 4 ? std::string(st.stFields.szCrcSum) : std::string("(no crcSum field)");
    };
    const auto truncText = [](const PACKAGE_S &st) {
        // Drops the leading label, since the item's own name already says it; this relies on
        // FWPKG_TruncationText starting with exactly "truncated: ".
        return st.stExtent.Truncated() ? FWPKG_TruncationText(st.stExtent).substr(std::strlen("truncated: "))
                                       : std::string("no");
    };
    std::vector<ITEM_S> vec = {
        {"size", FWPKG_Bytes(a.ullSize), FWPKG_Bytes(b.ullSize)},
        {"inner", a.stFields.szInnerVersion, b.stFields.szInnerVersion},
        {"unnamed", a.stFields.szUnnamed, b.stFields.szUnnamed},
        {"pub", a.stFields.szPubVersion, b.stFields.szPubVersion},
        {"crcSum", crcText(a), crcText(b)},
        {"compat", CompatText(a), CompatText(b)},
        {"count", std::to_string(a.ulCount), std::to_string(b.ulCount)},
    };
    // Pairs entries by directory index, not by name. If entry 3 has data only in B, strA stays
    // empty and the item counts as a difference; an index with data in neither package makes no
    // item.
    for (std::uint32_t i = 0; i < PACKET_MAX_ENTRIES; ++i) {
        ITEM_S st{"entry " + std::to_string(i), "", ""};
        for (const auto &stItem : a.vecEntries) {
            st.strA = stItem.ulIndex == i ? EntryText(stItem) : st.strA;
        }
        for (const auto &stItem : b.vecEntries) {
            st.strB = stItem.ulIndex == i ? EntryText(stItem) : st.strB;
        }
        if (!st.strA.empty() || !st.strB.empty()) {
            vec.push_back(st);
        }
    }
    vec.push_back({"signer", SignerText(a), SignerText(b)});
    vec.push_back({"truncated", truncText(a), truncText(b)});
    return vec;
}

// --json has no short form, so its value is 0 and FWPKG_Diff recognises it by name. The all-zero
// row ends the table, as getopt_long requires.
const option g_astDiffOptions[] = {
    {"json", no_argument, nullptr, 0},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

} // namespace

int FWPKG_Diff(int argc, char *argv[])
{
    bool bJson = false;
    std::vector<std::string> vecOperands;
    int iParse = FWPKG_ParseCommandLine("diff", argc, argv, "", g_astDiffOptions, &vecOperands,
                                        [&](std::string_view opt, const char *) {
                                            bJson = bJson || opt == "--json";
                                            return true;
                                        });
    // Any result other than FWPKG_PARSE_GO is already the exit status to return.
    if (iParse != FWPKG_PARSE_GO) {
        return iParse;
    }
    if (vecOperands.size() != 2) {
        std::fprintf(stderr, "fwpkg: diff: wrong number of arguments: expected A B, got %zu (see fwpkg diff --help)\n",
                     vecOperands.size());
        return EXIT_ERROR;
    }
    PACKAGE_S a;
    PACKAGE_S b;
    // Both packages are read before anything is printed, so a failure leaves stdout empty. If A
    // fails, B is not opened.
    if (!ReadPackage(vecOperands[0], &a) || !ReadPackage(vecOperands[1], &b)) {
        return EXIT_ERROR;
    }
    const std::vector<ITEM_S> vecItems = Items(a, b);
    std::string strText = "--- " + a.strFile + "\n+++ " + b.strFile + "\n";
    FwJson differences = FwJson::Array();
    for (const auto &st : vecItems) {
        if (st.strA == st.strB) {
            strText += "  " + st.strName + ": " + st.strA + "\n";
            continue;
        }
        differences.Push(FwJson::Str(st.strName));
        // An empty side gets no line, so an entry found only in B appears as a single "+" line
        // with no "-" line.
        if (!st.strA.empty()) {
            strText += "- " + st.strName + ": " + st.strA + "\n";
        }
        if (!st.strB.empty()) {
            strText += "+ " + st.strName + ": " + st.strB + "\n";
        }
    }
    std::size_t ulDiffer = 0;
    for (const auto &st : vecItems) {
        // The same test as in the loop above, so the number equals the length of the differences
        // array.
        ulDiffer += st.strA != st.strB ? 1 : 0;
    }
    if (ulDiffer == 0) {
        strText += "the packages agree in every item\n";
    } else {
        strText += "the packages differ in " + std::to_string(ulDiffer) + (ulDiffer == 1 ? " item" : " items") + "\n";
    }
    // The text is built in either case, but only one form is printed, so that --json leaves
    // nothing but the JSON document on stdout.
    if (bJson) {
        FwJson root = FwJson::Object()
                          .Add("format", FwJson::Str("fwpkg-diff/1"))
                          .Add("same", FwJson::Bool(ulDiffer == 0))
                          .Add("differences", differences)
                          .Add("a", PackageJson(a))
                          .Add("b", PackageJson(b));
        std::printf("%s\n", root.Text().c_str());
    } else {
        std::fputs(strText.c_str(), stdout);
    }
    return ulDiffer == 0 ? EXIT_SAME : EXIT_DIFFERENT;
}
