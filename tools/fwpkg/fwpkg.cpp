// fwpkg: builds, lists, verifies and unpacks firmware packages (Program.bin).
#include "components.h"
#include "fd_io.h"
#include "package/crc.h"
#include "package/packet.h"
#include "package/signature.h"
#include "packet_types.h"
#include "fd_io.h"
#include "unique_fd.h"
#include "update_types.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Command-line tool that builds, inspects, checks, signs and unpacks one package file per run. The
// main function picks the command and each command returns one of these statuses. Building first
// turns the arguments into a CREATE_S, then writes payload, checksum and head in that order,
// because the head contains the checksum. The reading commands load the bytes before the payload
// into a HEAD_AREA_S and decode fields and directory entries from it. Signing appends a block
// whose last bytes are chosen so that the payload checksum in the head stays valid.
constexpr int EXIT_OK = 0;
// Returned by Verify alone, so a script can tell a package that was read and found different from
// one that could not be checked.
constexpr int EXIT_MISMATCH = 1;
constexpr int EXIT_ERROR = 2;

constexpr const char *USAGE = R"(usage:
  fwpkg create -o OUT [options]     build a package
  fwpkg list [--family N] PACKAGE   show head fields, compatibility list, directory, signature
                                    and where family N (default: this build's) installs each part
  fwpkg list --family N             the components of family N and their partitions
  fwpkg verify [--pubkey PUB] PACKAGE
                                    compare the payload checksum with the head's crcSum;
                                    with --pubkey also check the signature by that key
  fwpkg extract PACKAGE INDEX OUT   copy sub-image INDEX into the file OUT
  fwpkg keygen --key KEY --pubkey PUB
                                    make an Ed25519 key pair (PEM; KEY private, mode 0600)
  fwpkg sign --key KEY PACKAGE      sign the package in place (replaces a signature it has)
  fwpkg --help

create options:
  -o, --output OUT         package file to write (replaced)
  --family N               board family whose layout --component follows (default: this build's)
  --component NAME=FILE    the data of FILE as component NAME, in the entry family N reads it
                           from (on NOR with its partition's chip offset as FlashOffset); it
                           must fit the partition. NAME: u-boot config uImage program activex
                           slvaeuboot slavekernel slaveprogram bootlogo oem updater
  --inner TEXT             InnerVersion (head field 1)
  --unnamed TEXT           head field 2 (not interpreted by the device)
  --pub TEXT               PubVersion (head field 3)
  --crc-sum TEXT           write TEXT as crcSum (field 4) instead of the computed checksum
  --no-crc-sum             write a head of three fields, without crcSum
  --head TEXT              write TEXT verbatim as the whole head (replaces the four fields);
                           up to 256 bytes, 256 bytes leave the area without a NUL
  --compat LIST            compatibility list, board type names separated by '$'; may be
                           repeated, occurrences are joined with '$'; up to 1792 bytes,
                           1792 bytes leave the area without a NUL
  --image INDEX=FILE[@FLASHOFFSET]
                           sub-image INDEX (0..13) with the data of FILE and the entry's
                           FlashOffset (default 0); a FILE whose name itself ends in
                           @NUMBER is written FILE@0
  --name INDEX=NAME        FileName of entry INDEX (default: the base name of FILE)
  --entry INDEX=LENGTH,OFFSET[,FLASHOFFSET]
                           entry INDEX with these numbers and no data of its own
  --count N                count word written at 0x800 (default: highest index + 1)
  --truncate N             cut the finished file to N bytes (the checksum is that of the
                           cut payload)

Numbers are decimal or 0x-prefixed hexadecimal, 0..4294967295. Sub-image data follow
each other from offset 0x1000 in index order. The checksum is CRC-32/MPEG-2 of the bytes
from 0x1000 to the end of the file, written as decimal crcSum.

list prints one item per line:
  inner: TEXT / unnamed: TEXT / pub: TEXT / crcSum: TEXT / expected: 0xHHHHHHHH
  compat: NAME (one line per name, in order) / count: N
  entry I: length L offset O flash 0xHHHHHHHH name NAME (entries 0..min(count,14)-1)
  signature: key HEX signed N bytes (signed packages only; "signature: damaged" for a
  damaged block)
  family: N NOR|NAND mask 0xM / component NAME: entry I device DEV partition P offset 0xO
  size 0xS length L flash 0xF fill F% fits|does not fit (...)|absent, or: none (why)

A signature is a 128-byte block appended after the payload; it leaves the checksum as it
was, so a recorder that does not check signatures takes a signed package unchanged.

Exit status: 0 success (verify: checksums equal, and signature valid with --pubkey),
1 verify: checksums differ, or the signature is missing or not valid for the key,
2 bad command line, unreadable or malformed input, or a failed write.
)";

// The format attribute lets the compiler check the arguments against the format at each call.
void Fail(const char *pszFmt, ...) __attribute__((format(printf, 1, 2)));
// Writes one line to stderr. A strerror(errno) passed as an argument is evaluated before the first
// output here, so the printing cannot disturb it.
void Fail(const char *pszFmt, ...)
{
    va_list args;
    va_start(args, pszFmt);
    std::fputs("fwpkg: ", stderr);
    std::vfprintf(stderr, pszFmt, args);
    std::fputc('\n', stderr);
    va_end(args);
}

// Accepts a whole string of digits or nothing: an empty text, trailing characters and values above
// 4294967295 give nullopt.
std::optional<std::uint32_t> ParseNumber(std::string_view text)
{
    std::string str(text);
    // strtoull would skip a leading space and accept a sign, and it negates modulo 2^64, so a
    // negative text could come out as a small valid number.
    if (str.empty() || str[0] == '-' || str[0] == '+' || str[0] == ' ') {
        return std::nullopt;
    }
    int iBase = 10;
    const char *psz = str.c_str();
    // The prefix is taken off by hand and the base fixed at 10 otherwise, so a leading zero does
    // not mean octal: "010" is 10 and "0x10" is 16. A bare "0x" stays decimal and fails at the
    // 'x'.
    if (str.size() > 2 && str[0] == '0' && (str[1] == 'x' || str[1] == 'X')) {
        iBase = 16;
        psz += 2;
    }
    // Repeated because the digits now start after the prefix: "0x-5" passes the first test and
    // would reach strtoull with a sign.
    if (*psz == '\0' || *psz == '-' || *psz == '+' || *psz == ' ') {
        return std::nullopt;
    }
    // strtoull reports overflow through errno and leaves it alone on success, so an old error
    // would otherwise be taken for its own.
    errno = 0;
    char *pszEnd = nullptr;
    unsigned long long ullValue = std::strtoull(psz, &pszEnd, iBase);
    if (errno != 0 || *pszEnd != '\0' || ullValue > 0xFFFFFFFFull) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(ullValue);
}

// One directory entry as asked for on the command line. Either strFile is set or bRaw is true.
// With neither, only --name mentioned the entry, which ParseCreate refuses at its end.
struct ENTRY_SPEC_S {
    std::string strFile;                 // data file, empty for --entry
    bool bRaw = false;                   // numbers given by --entry
    std::uint32_t ulLength = 0;
    std::uint32_t ulOffset = 0;
    std::uint32_t ulFlash = 0;
    // When unset, the entry takes the base name of strFile, which is empty for an --entry.
    std::optional<std::string> name;
};

// The whole create request. The optional members keep "not given" apart from an empty text or a
// zero, so --count 0 writes a zero count while leaving it out computes one.
struct CREATE_S {
    std::string strOut;
    std::string strInner;
    std::string strUnnamed;
    std::string strPub;
    std::optional<std::string> crcSum;
    bool bNoCrcSum = false;
    std::optional<std::string> head;
    std::optional<std::string> compat;
    // The map is ordered by index. BuildPackage relies on that to lay out the data in index order
    // and to find the highest index.
    std::map<std::uint32_t, ENTRY_SPEC_S> entries;
    std::optional<std::uint32_t> count;
    std::optional<std::uint32_t> truncate;
    int iFamily = UPDATE_BOARD_FAMILY;
    // Kept as text until all options are read, so --family may stand before or after --component.
    std::vector<std::string> components; // NAME=FILE
};

// Splits "INDEX=REST"; the index must name a directory slot.
bool SplitIndexed(const char *pszOpt, std::string_view arg, std::uint32_t *pulIndex, std::string_view *pRest)
{
    std::size_t ulEq = arg.find('=');
    if (ulEq == std::string_view::npos) {
        Fail("%s %.*s: expected INDEX=...", pszOpt, static_cast<int>(arg.size()), arg.data());
        return false;
    }
    // The index goes through ParseNumber, so "0x3=app.bin" names entry 3. With 14 slots, index 14
    // is refused.
    auto index = ParseNumber(arg.substr(0, ulEq));
    if (!index || *index >= PACKET_MAX_ENTRIES) {
        Fail("%s %.*s: INDEX must be 0..%u", pszOpt, static_cast<int>(arg.size()), arg.data(),
             static_cast<unsigned>(PACKET_MAX_ENTRIES - 1));
        return false;
    }
    *pulIndex = *index;
    *pRest = arg.substr(ulEq + 1);
    return true;
}

// Fills pst from the words after "create". Relations between options are checked after the loop,
// which leaves their order free. A false return has already printed its message.
bool ParseCreate(int argc, char *argv[], CREATE_S *pst)
{
    for (int i = 0; i < argc; ++i) {
        std::string_view opt = argv[i];
        // Moves i on to the value, so after a successful call argv[i - 1] is the option and
        // argv[i] its value. The messages below count on this.
        auto value = [&](const char **ppsz) {
            if (i + 1 >= argc) {
                Fail("%s needs a value", argv[i]);
                return false;
            }
            *ppsz = argv[++i];
            return true;
        };
        const char *pszVal = nullptr;
        if (opt == "--no-crc-sum") {
            pst->bNoCrcSum = true;
            continue;
        }
        constexpr std::string_view astWithValue[] = {"-o",     "--output", "--inner", "--unnamed", "--pub",
                                                     "--crc-sum", "--head", "--compat", "--count", "--truncate",
                                                     "--image", "--entry", "--name", "--family",
                                                     "--component"};
        bool bKnown = false;
        // Unknown words are sorted out before a value is taken, so a mistyped last option is
        // reported as unknown and not as lacking a value.
        for (std::string_view known : astWithValue) {
            bKnown = bKnown || known == opt;
        }
        if (!bKnown) {
            Fail("create: unknown option %s (see fwpkg --help)", argv[i]);
            return false;
        }
        if (!value(&pszVal)) {
            return false;
        }
        std::string_view val = pszVal;
        if (opt == "-o" || opt == "--output") {
            pst->strOut = val;
        } else if (opt == "--inner") {
            pst->strInner = val;
        } else if (opt == "--unnamed") {
            pst->strUnnamed = val;
        } else if (opt == "--pub") {
            pst->strPub = val;
        } else if (opt == "--crc-sum") {
            pst->crcSum = std::string(val);
        } else if (opt == "--head") {
            pst->head = std::string(val);
        } else if (opt == "--compat") {
            // "--compat A --compat B" gives "A$B", the same list as one "--compat A$B".
            pst->compat = pst->compat ? *pst->compat + "$" + std::string(val) : std::string(val);
        } else if (opt == "--family") {
            std::string strWhy;
            if (!FWPKG_ParseFamily(val, &pst->iFamily, &strWhy)) {
                Fail("%s", strWhy.c_str());
                return false;
            }
        } else if (opt == "--component") {
            pst->components.emplace_back(val);
        } else if (opt == "--count" || opt == "--truncate") {
            auto number = ParseNumber(val);
            if (!number) {
                Fail("%s %s: not a number 0..4294967295", argv[i - 1], pszVal);
                return false;
            }
            (opt == "--count" ? pst->count : pst->truncate) = *number;
        } else if (opt == "--image" || opt == "--entry" || opt == "--name") {
            std::uint32_t ulIndex = 0;
            std::string_view rest;
            if (!SplitIndexed(argv[i - 1], val, &ulIndex, &rest)) {
                return false;
            }
            // Creates the entry if it is new, so --name may come before or after the --image or
            // --entry it belongs to.
            ENTRY_SPEC_S &entry = pst->entries[ulIndex];
            if (opt == "--name") {
                // The field is 128 bytes and one is kept for the NUL.
                if (rest.size() >= sizeof(SUB_IMAGE_S::FileName)) {
                    Fail("--name %s: a name holds at most 127 characters", pszVal);
                    return false;
                }
                entry.name = std::string(rest);
                continue;
            }
            // Data for an entry may be given once. A name already stored does not count, since it
            // sets neither of these two members.
            if (!entry.strFile.empty() || entry.bRaw) {
                Fail("%s %s: entry %u is given twice", argv[i - 1], pszVal, static_cast<unsigned>(ulIndex));
                return false;
            }
            if (opt == "--image") {
                std::string_view file = rest;
                std::size_t ulAt = rest.rfind('@');
                if (ulAt != std::string_view::npos) {
                    if (auto flash = ParseNumber(rest.substr(ulAt + 1))) {
                        entry.ulFlash = *flash;
                        file = rest.substr(0, ulAt);
                    }
                }
                if (file.empty()) {
                    Fail("--image %s: no file", pszVal);
                    return false;
                }
                entry.strFile = file;
            } else {
                std::vector<std::uint32_t> numbers;
                std::size_t ulStart = 0;
                bool bOk = true;
                // Reads comma-separated numbers until the last one or the first bad one.
                // "100,0x1000" gives 100 and 4096, and a trailing comma leaves an empty piece that
                // ParseNumber refuses.
                while (bOk) {
                    std::size_t ulComma = rest.find(',', ulStart);
                    auto number = ParseNumber(rest.substr(ulStart, ulComma == std::string_view::npos
                                                                       ? std::string_view::npos
                                                                       : ulComma - ulStart));
                    bOk = number.has_value();
                    if (bOk) {
                        numbers.push_back(*number);
                    }
                    if (ulComma == std::string_view::npos) {
                        break;
                    }
                    ulStart = ulComma + 1;
                }
                // Length and offset are required. They are not compared with the file, so an entry
                // can describe data that the package does not hold.
                if (!bOk || numbers.size() < 2 || numbers.size() > 3) {
                    Fail("--entry %s: expected INDEX=LENGTH,OFFSET[,FLASHOFFSET]", pszVal);
                    return false;
                }
                entry.bRaw = true;
                entry.ulLength = numbers[0];
                entry.ulOffset = numbers[1];
                entry.ulFlash = numbers.size() > 2 ? numbers[2] : 0;
            }
        } else {
            Fail("create: unknown option %s (see fwpkg --help)", argv[i - 1]);
            return false;
        }
    }
    if (pst->strOut.empty()) {
        Fail("create: no output file (-o OUT)");
        return false;
    }
    // Runs after the loop because the entry and flash offset depend on the final family. A
    // component then becomes an ordinary file entry, and BuildPackage does not know the
    // difference.
    for (const auto &strArg : pst->components) {
        FWPKG_ITEM_S stItem;
        std::string strWhy;
        if (!FWPKG_ResolveComponent(pst->iFamily, strArg, &stItem, &strWhy)) {
            Fail("%s", strWhy.c_str());
            return false;
        }
        ENTRY_SPEC_S &entry = pst->entries[stItem.ulIndex];
        // Catches a component that lands on an entry already taken by --image, --entry or another
        // component.
        if (!entry.strFile.empty() || entry.bRaw) {
            Fail("--component %s: entry %u is given twice", strArg.c_str(), static_cast<unsigned>(stItem.ulIndex));
            return false;
        }
        entry.strFile = stItem.strFile;
        entry.ulFlash = stItem.ulFlashOffset;
    }
    // An entry left with neither file nor numbers was created by --name alone and would otherwise
    // reach BuildPackage with an empty file name to open.
    for (const auto &[ulIndex, entry] : pst->entries) {
        if (entry.strFile.empty() && !entry.bRaw) {
            Fail("--name %u: entry %u has no --image or --entry", static_cast<unsigned>(ulIndex),
                 static_cast<unsigned>(ulIndex));
            return false;
        }
    }
    if (pst->head && (!pst->strInner.empty() || !pst->strUnnamed.empty() || !pst->strPub.empty() || pst->crcSum ||
                      pst->bNoCrcSum)) {
        Fail("create: --head replaces --inner, --unnamed, --pub, --crc-sum and --no-crc-sum");
        return false;
    }
    if (pst->crcSum && pst->bNoCrcSum) {
        Fail("create: --crc-sum and --no-crc-sum exclude each other");
        return false;
    }
    return true;
}

// Appends the file's data at *pllEnd; its length into *pulLength.
bool AppendFile(int iOut, const std::string &strFile, off_t *pllEnd, std::uint32_t *pulLength)
{
    UniqueFd in(::open(strFile.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) {
        Fail("cannot open %s: %s", strFile.c_str(), std::strerror(errno));
        return false;
    }
    std::vector<unsigned char> buf(PACKET_COPY_BUFFER_SIZE);
    std::uint64_t ullTotal = 0;
    for (;;) {
        // Each block is written at an explicit offset, so the output's own file position plays no
        // part. A result of 0 is the end of the input, and an empty file gives length 0.
        ssize_t n = UPDATE_ReadFull(in.get(), buf.data(), buf.size());
        if (n < 0) {
            Fail("cannot read %s: %s", strFile.c_str(), std::strerror(errno));
            return false;
        }
        if (n == 0) {
            break;
        }
        if (!UPDATE_WriteAllAt(iOut, buf.data(), static_cast<std::size_t>(n), *pllEnd)) {
            Fail("cannot write the package: %s", std::strerror(errno));
            return false;
        }
        *pllEnd += n;
        ullTotal += static_cast<std::uint64_t>(n);
    }
    // Length and end are checked separately: each of two 3 GiB files has a length that fits in 32
    // bits, but the second one ends beyond what an offset can express.
    if (ullTotal > 0xFFFFFFFFull || static_cast<std::uint64_t>(*pllEnd) > 0xFFFFFFFFull) {
        Fail("%s: the package format holds 32-bit lengths and offsets only", strFile.c_str());
        return false;
    }
    *pulLength = static_cast<std::uint32_t>(ullTotal);
    return true;
}

std::string BaseName(const std::string &strPath)
{
    std::size_t ulSlash = strPath.rfind('/');
    return ulSlash == std::string::npos ? strPath : strPath.substr(ulSlash + 1);
}

// Writes a complete package into iOut, which must be open for reading as well, since the checksum
// is taken from the file. The steps depend on each other: payload, cut, checksum, head. On failure
// the file is left half-built for the caller to remove.
bool BuildPackage(const CREATE_S &st, int iOut)
{
    // Create opens the file without truncating it, so an older, longer package would leave its
    // tail inside the checksum range if this were missing.
    if (::ftruncate(iOut, 0) != 0) {
        Fail("cannot truncate %s: %s", st.strOut.c_str(), std::strerror(errno));
        return false;
    }
    std::array<unsigned char, PACKET_PAYLOAD_OFFSET> aucHead{};
    // Puts zeros in the place of the head, so that the file reaches the payload offset even
    // without any data. The real head replaces them below.
    if (!UPDATE_WriteAllAt(iOut, aucHead.data(), aucHead.size(), 0)) {
        Fail("cannot write %s: %s", st.strOut.c_str(), std::strerror(errno));
        return false;
    }
    off_t llEnd = PACKET_PAYLOAD_OFFSET;
    std::uint32_t ulHighest = 0;
    for (const auto &[ulIndex, stSpec] : st.entries) {
        SUB_IMAGE_S stEntry{};
        std::string strName = stSpec.name ? *stSpec.name : BaseName(stSpec.strFile);
        UPDATE_CopyField(stEntry.FileName, strName);
        stEntry.FlashOffset = stSpec.ulFlash;
        if (stSpec.bRaw) {
            stEntry.FileLength = stSpec.ulLength;
            stEntry.FileOffset = stSpec.ulOffset;
        } else {
            // The cast cannot lose bits: llEnd is either the payload offset or a value that
            // AppendFile has checked against the 32-bit limit.
            stEntry.FileOffset = static_cast<std::uint32_t>(llEnd);
            if (!AppendFile(iOut, stSpec.strFile, &llEnd, &stEntry.FileLength)) {
                return false;
            }
        }
        // The encoded entry goes into the head held in memory and reaches the file with the second
        // head write. Indexes that were not given keep their zero bytes.
        PACKET_EncodeEntry(stEntry, aucHead.data() + PACKET_DIR_OFFSET + ulIndex * PACKET_ENTRY_SIZE);
        // The last pass has the highest index because the map is sorted. Entries 0 and 3 give a
        // count of 4, with 1 and 2 left empty, and no entries give 0.
        ulHighest = ulIndex + 1;
    }
    PACKET_PutLe32(aucHead.data() + PACKET_COUNT_OFFSET, st.count ? *st.count : ulHighest);

    // A cut inside the payload must come before the checksum, which then covers just the bytes
    // that remain.
    if (st.truncate && *st.truncate >= PACKET_PAYLOAD_OFFSET && ::ftruncate(iOut, *st.truncate) != 0) {
        Fail("cannot truncate %s: %s", st.strOut.c_str(), std::strerror(errno));
        return false;
    }
    std::uint32_t ulCrc = 0;
    // Reads the payload back from the file, so data, cut and checksum refer to the same bytes.
    if (PACKET_CountCrc(iOut, &ulCrc) != 0) {
        Fail("cannot read back %s", st.strOut.c_str());
        return false;
    }

    std::string strHead;
    if (st.head) {
        strHead = *st.head;
    } else {
        // Joins the fields with '$'. Inner "1.0", an empty second field, pub "1.1" and checksum
        // 305419896 give "1.0$$1.1$305419896". An empty field keeps its separator, or the later
        // ones would move up a place.
        strHead = st.strInner + "$" + st.strUnnamed + "$" + st.strPub;
        if (!st.bNoCrcSum) {
            strHead += "$" + (st.crcSum ? *st.crcSum : std::to_string(ulCrc));
        }
        // A head made from fields must leave room for its NUL, so 255 bytes is the longest. A
        // verbatim --head is held to the looser test below and may fill all 256.
        if (strHead.size() >= PACKET_HEAD_TEXT_SIZE) {
            Fail("head text \"%s\" is %zu bytes; the head area holds %u with its NUL", strHead.c_str(), strHead.size(),
                 static_cast<unsigned>(PACKET_HEAD_TEXT_SIZE));
            return false;
        }
    }
    if (strHead.size() > PACKET_HEAD_TEXT_SIZE) {
        Fail("--head is %zu bytes; the head area holds %u", strHead.size(), static_cast<unsigned>(PACKET_HEAD_TEXT_SIZE));
        return false;
    }
    std::string strCompat = st.compat ? *st.compat : "";
    // A list of the full size is allowed and then has no NUL after it. A longer one would be
    // copied over the bytes that follow the list in the head area.
    if (strCompat.size() > PACKET_COMPAT_LIST_SIZE) {
        Fail("--compat is %zu bytes; the compatibility list holds %u", strCompat.size(),
             static_cast<unsigned>(PACKET_COMPAT_LIST_SIZE));
        return false;
    }
    // The copies need no terminator because aucHead was zeroed, so a shorter text is followed by
    // NULs.
    std::memcpy(aucHead.data(), strHead.data(), strHead.size());
    std::memcpy(aucHead.data() + PACKET_HEAD_TEXT_SIZE, strCompat.data(), strCompat.size());
    if (!UPDATE_WriteAllAt(iOut, aucHead.data(), aucHead.size(), 0)) {
        Fail("cannot write %s: %s", st.strOut.c_str(), std::strerror(errno));
        return false;
    }
    // A cut inside the head area has to wait until now, because writing the full head after it
    // would make the file grow back to the payload offset.
    if (st.truncate && *st.truncate < PACKET_PAYLOAD_OFFSET && ::ftruncate(iOut, *st.truncate) != 0) {
        Fail("cannot truncate %s: %s", st.strOut.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

int Create(int argc, char *argv[])
{
    CREATE_S st;
    // The arguments, including the component files, are checked before the output is opened, so a
    // bad command line leaves an existing OUT as it was.
    if (!ParseCreate(argc, argv, &st)) {
        return EXIT_ERROR;
    }
    // Opened for reading too, because BuildPackage reads the payload back for the checksum.
    UniqueFd out(::open(st.strOut.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!out) {
        Fail("cannot create %s: %s", st.strOut.c_str(), std::strerror(errno));
        return EXIT_ERROR;
    }
    if (!BuildPackage(st, out.get())) {
        // From here on a failure deletes OUT, even if it existed before, since its old content is
        // already gone. The descriptor is closed first.
        out.reset();
        ::unlink(st.strOut.c_str());
        return EXIT_ERROR;
    }
    // fsync brings out write errors that the system had put off. EINVAL is let through because it
    // means that the output is a kind of file that cannot be synced.
    if (::fsync(out.get()) != 0 && errno != EINVAL) {
        Fail("cannot write %s: %s", st.strOut.c_str(), std::strerror(errno));
        out.reset();
        ::unlink(st.strOut.c_str());
        return EXIT_ERROR;
    }
    return EXIT_OK;
}

// The bytes before the payload (zero where the file ends earlier).
struct HEAD_AREA_S {
    std::array<unsigned char, PACKET_PAYLOAD_OFFSET> aucBytes{};
    // Bytes really read. A zero in aucBytes may be content or may lie past the end of a short
    // file, and this value tells the two apart.
    std::size_t ulRead = 0;
};

// A file shorter than the head area is no error here. Callers for whom that matters check ulRead
// themselves.
bool ReadHeadArea(const char *pszFile, HEAD_AREA_S *pst)
{
    UniqueFd fd(::open(pszFile, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        Fail("cannot open %s: %s", pszFile, std::strerror(errno));
        return false;
    }
    ssize_t n = UPDATE_ReadFull(fd.get(), pst->aucBytes.data(), pst->aucBytes.size());
    if (n < 0) {
        Fail("cannot read %s: %s", pszFile, std::strerror(errno));
        return false;
    }
    pst->ulRead = static_cast<std::size_t>(n);
    return true;
}

// Gives 0 when the file ends before the count word, which is the same value as an empty directory
// has.
std::uint32_t CountWord(const HEAD_AREA_S &st)
{
    return PACKET_GetLe32(st.aucBytes.data() + PACKET_COUNT_OFFSET);
}

// Splits a copy, so the bytes in st stay as read. The size is passed along because a head that
// fills its 256 bytes has no NUL to stop at.
void HeadFields(const HEAD_AREA_S &st, PACKET_HEAD_FIELDS_S *pstFields)
{
    char szHead[PACKET_HEAD_TEXT_SIZE];
    std::memcpy(szHead, st.aucBytes.data(), sizeof(szHead));
    PACKET_SplitHead(szHead, sizeof(szHead), pstFields);
}

// These three deleters let unique_ptr free the library objects on every return path of Keygen and
// Sign.
struct PkeyDeleter {
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
};
struct MdCtxDeleter {
    void operator()(EVP_MD_CTX *p) const { EVP_MD_CTX_free(p); }
};
struct FileDeleter {
    void operator()(FILE *p) const { std::fclose(p); }
};
using UniquePkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// Two lower-case digits per byte with leading zeros kept, so the bytes 0x0a 0xff become "0aff" and
// a key has a fixed length in print.
std::string Hex(const unsigned char *puc, std::size_t ulLen)
{
    std::string str;
    char sz[3];
    for (std::size_t i = 0; i < ulLen; ++i) {
        std::snprintf(sz, sizeof(sz), "%02x", puc[i]);
        str += sz;
    }
    return str;
}

// Prints nothing for any other state, so the listing of an unsigned package has no signature line.
void PrintSignature(int iFd)
{
    PACKET_SIG_BLOCK_S stBlock;
    int iState = PACKET_ReadSigBlock(iFd, &stBlock);
    if (iState == PACKET_SIG_VALID) {
        std::printf("signature: key %s signed %" PRIu64 " bytes\n",
                    Hex(stBlock.aucKey.data(), stBlock.aucKey.size()).c_str(), stBlock.ullSignedLength);
    } else if (iState == PACKET_SIG_DAMAGED) {
        std::printf("signature: damaged\n");
    }
}

// Creates PATH for writing; never replaces an existing file (a key is not to be lost by a typo).
std::unique_ptr<FILE, FileDeleter> CreateNew(const char *pszPath, mode_t mode)
{
    // O_EXCL makes the existence test and the creation one step. The mode applies from the moment
    // the file exists, so a private key is not readable by others even while it is being written.
    UniqueFd fd(::open(pszPath, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!fd) {
        Fail("cannot create %s: %s", pszPath, std::strerror(errno));
        return nullptr;
    }
    std::unique_ptr<FILE, FileDeleter> file(::fdopen(fd.get(), "w"));
    if (file) {
        // The stream now owns the descriptor, and giving it up here keeps it from being closed
        // twice. If fdopen failed, fd still owns it and closes it.
        fd.release();
    } else {
        Fail("cannot write %s: %s", pszPath, std::strerror(errno));
    }
    return file;
}

// Takes the stream over and closes it whatever happens. Buffered data can still fail to reach the
// disk at this point, so a key file counts as written only after this returns true.
bool CloseWritten(std::unique_ptr<FILE, FileDeleter> file, const char *pszPath)
{
    bool bOk = std::fflush(file.get()) == 0 && ::fsync(::fileno(file.get())) == 0;
    // fclose stands on the left so that it runs even after a failed flush. The release keeps the
    // deleter from closing the stream a second time.
    bOk = std::fclose(file.release()) == 0 && bOk;
    if (!bOk) {
        Fail("cannot write %s: %s", pszPath, std::strerror(errno));
    }
    return bOk;
}

// The private key is created, written and closed before the public file is begun. An existing file
// at either path makes the command fail, because CreateNew does not replace files.
int Keygen(const char *pszKey, const char *pszPub)
{
    UniquePkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    if (!key) {
        Fail("cannot make an Ed25519 key");
        return EXIT_ERROR;
    }
    auto priv = CreateNew(pszKey, 0600);
    if (!priv) {
        return EXIT_ERROR;
    }
    if (PEM_write_PrivateKey(priv.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
        !CloseWritten(std::move(priv), pszKey)) {
        ::unlink(pszKey);
        return EXIT_ERROR;
    }
    auto pub = CreateNew(pszPub, 0644);
    // A failure with the public file takes the new private key away again, so the same command can
    // be repeated without CreateNew refusing that path.
    if (!pub || PEM_write_PUBKEY(pub.get(), key.get()) != 1 || !CloseWritten(std::move(pub), pszPub)) {
        ::unlink(pszKey);
        if (pub) {
            ::unlink(pszPub);
        }
        return EXIT_ERROR;
    }
    return EXIT_OK;
}

// Package checksum register over [ullStart, ullEnd) of the file, chained on ulCrc.
bool CrcRange(int iFd, std::uint64_t ullStart, std::uint64_t ullEnd, std::uint32_t *pulCrc)
{
    std::vector<unsigned char> buf(PACKET_COPY_BUFFER_SIZE);
    while (ullStart < ullEnd) {
        // The last piece is shortened to what is left, since UPDATE_PreadFull is asked for an
        // exact number of bytes.
        std::size_t ulWant = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), ullEnd - ullStart));
        if (!UPDATE_PreadFull(iFd, buf.data(), ulWant, ullStart)) {
            return false;
        }
        *pulCrc = PACKET_CrcUpdate(buf.data(), ulWant, *pulCrc);
        ullStart += ulWant;
    }
    return true;
}

// The register value that four more bytes must start from to end at ulTarget: ulTarget
// times x^-32 modulo the checksum polynomial.
std::uint32_t CrcUnshift32(std::uint32_t ulTarget)
{
    for (int i = 0; i < 32; ++i) {
        // Undoes one step of the left-shifting register. The polynomial is odd, so a set low bit
        // shows that the step shifted out a one and applied the polynomial. Both are reversed:
        // 0x00000001 becomes 0x82608EDB, and shifting that left and applying the polynomial gives
        // 1 again.
        ulTarget = (ulTarget & 1u) != 0 ? ((ulTarget ^ 0x04C11DB7u) >> 1) | 0x80000000u : ulTarget >> 1;
    }
    return ulTarget;
}

// Checks everything first and writes last: the key, the old signature, the directory and the
// checksum are all examined before the file changes, so a refusal leaves the package as it was.
int Sign(const char *pszKey, const char *pszFile)
{
    UniquePkey key;
    // A key file that cannot be opened leaves key null and ends in the same message as a file
    // without a suitable key.
    if (std::unique_ptr<FILE, FileDeleter> file{std::fopen(pszKey, "re")}) {
        key.reset(PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr));
    }
    PACKET_SIG_BLOCK_S stBlock;
    std::size_t ulKeyLen = stBlock.aucKey.size();
    // The public half goes straight into the block, where it becomes part of what is stored and
    // shown. ulKeyLen passes in the room available and must be set before the call.
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519 ||
        EVP_PKEY_get_raw_public_key(key.get(), stBlock.aucKey.data(), &ulKeyLen) != 1) {
        Fail("%s holds no Ed25519 private key", pszKey);
        return EXIT_ERROR;
    }
    UniqueFd fd(::open(pszFile, O_RDWR | O_CLOEXEC));
    struct stat st{};
    if (!fd || ::fstat(fd.get(), &st) != 0) {
        Fail("cannot open %s: %s", pszFile, std::strerror(errno));
        return EXIT_ERROR;
    }
    // A signature the package already has is replaced.
    PACKET_SIG_BLOCK_S stOld;
    int iState = PACKET_ReadSigBlock(fd.get(), &stOld);
    // A damaged block is refused and not treated as payload, since signing the whole file would
    // bury it under the new one.
    if (iState == PACKET_SIG_DAMAGED || iState == PACKET_SIG_UNREADABLE) {
        Fail("%s: %s", pszFile, PACKET_SigStateText(iState));
        return EXIT_ERROR;
    }
    // With a well-formed old block the signed part ends where that block says, and the new block
    // is written over it. Without one the whole file is signed. Signing twice therefore does not
    // make the package grow.
    std::uint64_t ullSigned =
        iState == PACKET_SIG_VALID ? stOld.ullSignedLength : static_cast<std::uint64_t>(st.st_size);

    HEAD_AREA_S stHead;
    if (!ReadHeadArea(pszFile, &stHead)) {
        return EXIT_ERROR;
    }
    std::uint32_t ulCount = CountWord(stHead);
    // Also guarantees that the whole head area lies in the signed part, and that the loop below
    // stays within the directory.
    if (ullSigned < PACKET_PAYLOAD_OFFSET || ulCount == 0 || ulCount > PACKET_MAX_ENTRIES) {
        Fail("%s is not a package the device takes (head area or count %" PRIu32 ")", pszFile, ulCount);
        return EXIT_ERROR;
    }
    for (std::uint32_t i = 0; i < ulCount; ++i) {
        SUB_IMAGE_S stEntry;
        PACKET_DecodeEntry(stHead.aucBytes.data() + PACKET_DIR_OFFSET + i * PACKET_ENTRY_SIZE, &stEntry);
        // Empty entries are passed over, whatever their offset. The sum is made in 64 bits, as
        // offset 0xFFFFFFFF with length 2 would wrap to 1 and seem to fit.
        if (stEntry.FileLength != 0 &&
            static_cast<std::uint64_t>(stEntry.FileOffset) + stEntry.FileLength > ullSigned) {
            Fail("%s: entry %" PRIu32 " runs past the end of the package", pszFile, i);
            return EXIT_ERROR;
        }
    }
    PACKET_HEAD_FIELDS_S stFields;
    HeadFields(stHead, &stFields);
    // The starting value of CRC-32/MPEG-2. That variant has no final XOR, so the register after
    // the last byte is the checksum itself, and it can be carried on over the signature block
    // below.
    std::uint32_t ulCrc = 0xFFFFFFFFu;
    if (!CrcRange(fd.get(), PACKET_PAYLOAD_OFFSET, ullSigned, &ulCrc)) {
        Fail("cannot read %s", pszFile);
        return EXIT_ERROR;
    }
    // The balance bytes below restore this value, not the one in the head, so the two must agree
    // before a block is added.
    if (ulCrc != PACKET_CrcSumValue(stFields.szCrcSum)) {
        Fail("%s: payload checksum 0x%08" PRIX32 " differs from the head's crcSum; not signed", pszFile, ulCrc);
        return EXIT_ERROR;
    }

    // Must be set before PACKET_SigMessage, which is given the block to make the message from. The
    // key is already in place.
    stBlock.ullSignedLength = ullSigned;
    std::array<unsigned char, PACKET_SIG_MESSAGE_SIZE> aucMsg{};
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    std::size_t ulSigLen = stBlock.aucSig.size();
    // Ed25519 signs in one call and is given no separate digest, hence the null digest argument.
    // The length is compared afterwards because the block has room for exactly one signature size.
    if (PACKET_SigMessage(fd.get(), stBlock, &aucMsg) != 0 || !ctx ||
        EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), stBlock.aucSig.data(), &ulSigLen, aucMsg.data(), aucMsg.size()) != 1 ||
        ulSigLen != stBlock.aucSig.size()) {
        Fail("cannot sign %s", pszFile);
        return EXIT_ERROR;
    }
    unsigned char aucBlock[PACKET_SIG_BLOCK_SIZE];
    PACKET_EncodeSigBlock(stBlock, aucBlock);
    // The last four bytes bring the checksum register back to the payload's own value.
    std::uint32_t ulBalance = PACKET_CrcUpdate(aucBlock, PACKET_SIG_BALANCE_OFFSET, ulCrc) ^ CrcUnshift32(ulCrc);
    for (int i = 0; i < 4; ++i) {
        // Highest byte first, the order in which this checksum takes bytes in: 0x12345678 is
        // stored as 12 34 56 78. The reverse order would not cancel the block.
        aucBlock[PACKET_SIG_BALANCE_OFFSET + i] = static_cast<unsigned char>(ulBalance >> (24 - 8 * i));
    }
    // The block goes right behind the signed bytes, over an old one if there was one, and
    // ftruncate makes it the end of the file, with nothing left behind it.
    if (!UPDATE_WriteAllAt(fd.get(), aucBlock, sizeof(aucBlock), static_cast<off_t>(ullSigned)) ||
        ::ftruncate(fd.get(), static_cast<off_t>(ullSigned + sizeof(aucBlock))) != 0 || ::fsync(fd.get()) != 0) {
        Fail("cannot write %s: %s", pszFile, std::strerror(errno));
        return EXIT_ERROR;
    }
    std::printf("signed: key %s\n", Hex(stBlock.aucKey.data(), stBlock.aucKey.size()).c_str());
    return EXIT_OK;
}

// Prints what it can before it judges, so a package with a bad count still shows its head and
// first entries, and the exit status then tells of the problem. A null pszFile asks for the
// family's components alone.
int List(const char *pszFile, int iFamily)
{
    if (pszFile == nullptr) {
        std::fputs(FWPKG_DescribeFamily(iFamily, nullptr, 0).c_str(), stdout);
        return EXIT_OK;
    }
    HEAD_AREA_S st;
    if (!ReadHeadArea(pszFile, &st)) {
        return EXIT_ERROR;
    }
    PACKET_HEAD_FIELDS_S stFields;
    HeadFields(st, &stFields);
    std::printf("inner: %s\nunnamed: %s\npub: %s\n", stFields.szInnerVersion, stFields.szUnnamed,
                stFields.szPubVersion);
    // Tells a head without a fourth field from one whose field is empty, which would print the
    // same text otherwise.
    if (stFields.iFieldCount >= 4) {
        std::printf("crcSum: %s\n", stFields.szCrcSum);
    } else {
        std::printf("crcSum: (none)\n");
    }
    std::printf("expected: 0x%08" PRIX32 "\n", PACKET_CrcSumValue(stFields.szCrcSum));

    // One byte more than the list, because a full list has no NUL of its own.
    char szCompat[PACKET_COMPAT_LIST_SIZE + 1] = {};
    std::memcpy(szCompat, st.aucBytes.data() + PACKET_HEAD_TEXT_SIZE, PACKET_COMPAT_LIST_SIZE);
    std::string_view list(szCompat);
    // Prints one line per piece, empty ones included: "A$B" gives two lines, "A$" gives A and an
    // empty name, and an empty list gives one line without a name.
    for (std::size_t ulStart = 0;;) {
        std::size_t ulSep = list.find('$', ulStart);
        std::string_view name = list.substr(ulStart, ulSep == std::string_view::npos ? ulSep : ulSep - ulStart);
        std::printf("compat: %.*s\n", static_cast<int>(name.size()), name.data());
        if (ulSep == std::string_view::npos) {
            break;
        }
        ulStart = ulSep + 1;
    }

    // The zeros that stand in for the part not read would otherwise be shown as a count and
    // entries found in the file.
    if (st.ulRead < PACKET_DIR_OFFSET) {
        Fail("%s: the file ends before the directory (%zu bytes)", pszFile, st.ulRead);
        return EXIT_ERROR;
    }
    std::uint32_t ulCount = CountWord(st);
    std::printf("count: %" PRIu32 "\n", ulCount);
    // The count word is printed as it stands, but the loop and astDir are limited to the slots
    // that exist.
    std::uint32_t ulShown = ulCount < PACKET_MAX_ENTRIES ? ulCount : PACKET_MAX_ENTRIES;
    std::array<SUB_IMAGE_S, PACKET_MAX_ENTRIES> astDir{};
    for (std::uint32_t i = 0; i < ulShown; ++i) {
        SUB_IMAGE_S &stEntry = astDir[i];
        PACKET_DecodeEntry(st.aucBytes.data() + PACKET_DIR_OFFSET + i * PACKET_ENTRY_SIZE, &stEntry);
        std::printf("entry %" PRIu32 ": length %" PRIu32 " offset %" PRIu32 " flash 0x%08" PRIX32 " name %s\n", i,
                    stEntry.FileLength, stEntry.FileOffset, stEntry.FlashOffset, stEntry.FileName);
    }
    if (UniqueFd fd{::open(pszFile, O_RDONLY | O_CLOEXEC)}) {
        PrintSignature(fd.get());
    }
    // Gets the limited count, so a component whose entry lies beyond it is reported as absent.
    std::fputs(FWPKG_DescribeFamily(iFamily, astDir.data(), ulShown).c_str(), stdout);
    if (ulCount == 0 || ulCount > PACKET_MAX_ENTRIES) {
        Fail("%s: count %" PRIu32 " is outside 1..%u; the device refuses this package", pszFile, ulCount,
             static_cast<unsigned>(PACKET_MAX_ENTRIES));
        return EXIT_ERROR;
    }
    return EXIT_OK;
}

// Compares the checksum and, if a key is given, the signature. Each result has its own line, and a
// checksum that differs does not keep the signature from being checked.
int Verify(const char *pszFile, const char *pszPubKey)
{
    PACKET_PUBKEY aucKey{};
    // The key is loaded first, so an unusable key file ends the command before a result is
    // printed.
    if (pszPubKey != nullptr && PACKET_LoadPublicKey(pszPubKey, &aucKey) != 0) {
        Fail("%s holds no Ed25519 public key", pszPubKey);
        return EXIT_ERROR;
    }

    HEAD_AREA_S st;
    if (!ReadHeadArea(pszFile, &st)) {
        return EXIT_ERROR;
    }
    PACKET_HEAD_FIELDS_S stFields;
    HeadFields(st, &stFields);
    std::uint32_t ulExpected = PACKET_CrcSumValue(stFields.szCrcSum);
    UniqueFd fd(::open(pszFile, O_RDONLY | O_CLOEXEC));
    std::uint32_t ulCrc = 0;
    // The range runs to the end of the file and thus includes a signature block. Its balance bytes
    // keep the sum equal to that of the bare payload.
    if (!fd || PACKET_CountCrc(fd.get(), &ulCrc) != 0) {
        Fail("cannot read %s", pszFile);
        return EXIT_ERROR;
    }
    int iExit = EXIT_OK;
    if (ulCrc == ulExpected) {
        std::printf("checksum ok: 0x%08" PRIX32 " (%" PRIu32 ")\n", ulCrc, ulCrc);
    } else {
        std::printf("checksum mismatch: head 0x%08" PRIX32 " (%" PRIu32 "), payload 0x%08" PRIX32 " (%" PRIu32 ")\n",
                    ulExpected, ulExpected, ulCrc, ulCrc);
        iExit = EXIT_MISMATCH;
    }
    if (pszPubKey != nullptr) {
        // The list holds just the key from the command line, so a sound signature by another key
        // does not count as valid.
        int iState = PACKET_VerifyPackage(fd.get(), {aucKey});
        if (iState == PACKET_SIG_VALID) {
            std::printf("signature ok: key %s\n", Hex(aucKey.data(), aucKey.size()).c_str());
        } else if (iState == PACKET_SIG_UNREADABLE) {
            Fail("cannot read %s", pszFile);
            return EXIT_ERROR;
        } else {
            std::printf("signature refused: %s\n", PACKET_SigStateText(iState));
            // A missing signature ends here as well, because asking with --pubkey requires one.
            iExit = EXIT_MISMATCH;
        }
    }
    return iExit;
}

int Extract(const char *pszFile, const char *pszIndex, const char *pszOut)
{
    auto index = ParseNumber(pszIndex);
    if (!index) {
        Fail("extract: INDEX %s is not a number", pszIndex);
        return EXIT_ERROR;
    }
    HEAD_AREA_S st;
    if (!ReadHeadArea(pszFile, &st)) {
        return EXIT_ERROR;
    }
    // A file that ends before the directory is given count 0, so it is refused by the same test as
    // an empty directory.
    std::uint32_t ulCount = st.ulRead >= PACKET_DIR_OFFSET ? CountWord(st) : 0;
    if (ulCount == 0 || ulCount > PACKET_MAX_ENTRIES) {
        Fail("%s: count %" PRIu32 " is outside 1..%u", pszFile, ulCount, static_cast<unsigned>(PACKET_MAX_ENTRIES));
        return EXIT_ERROR;
    }
    // Only entries within the package's own count can be taken out, even if a later slot holds
    // numbers.
    if (*index >= ulCount) {
        Fail("%s: entry %" PRIu32 " is beyond the directory (count %" PRIu32 ")", pszFile, *index, ulCount);
        return EXIT_ERROR;
    }
    SUB_IMAGE_S stEntry;
    PACKET_DecodeEntry(st.aucBytes.data() + PACKET_DIR_OFFSET + *index * PACKET_ENTRY_SIZE, &stEntry);
    if (PACKET_UnpackInto(pszFile, stEntry.FileOffset, stEntry.FileLength, pszOut) != 0) {
        Fail("cannot extract entry %" PRIu32 " of %s to %s", *index, pszFile, pszOut);
        return EXIT_ERROR;
    }
    struct stat stOut{};
    ::stat(pszOut, &stOut);
    // A package that ends early can give a shorter output without an error from PACKET_UnpackInto,
    // so the size on disk is compared with the length in the entry. The short file is left in
    // place.
    if (static_cast<std::uint64_t>(stOut.st_size) != stEntry.FileLength) {
        Fail("entry %" PRIu32 ": the package ends early, %s has %lld of %" PRIu32 " bytes", *index, pszOut,
             static_cast<long long>(stOut.st_size), stEntry.FileLength);
        return EXIT_ERROR;
    }
    return EXIT_OK;
}

} // namespace

// Options have fixed places, so each command is recognised by its word count and the option word
// at its position. A known command that matches no form falls through to the message at the end.
int main(int argc, char *argv[])
{
    if (argc < 2) {
        std::fputs(USAGE, stderr);
        return EXIT_ERROR;
    }
    std::string_view cmd = argv[1];
    if (cmd == "--help" || cmd == "-h" || cmd == "help") {
        std::fputs(USAGE, stdout);
        return EXIT_OK;
    }
    if (cmd == "create") {
        return Create(argc - 2, argv + 2);
    }
    if (cmd == "list") {
        // list [--family N] [PACKAGE]: the package, or without one the family's layout.
        int iFamily = UPDATE_BOARD_FAMILY;
        bool bFamily = argc >= 4 && std::string_view(argv[2]) == "--family";
        std::string strWhy;
        if (bFamily && !FWPKG_ParseFamily(argv[3], &iFamily, &strWhy)) {
            Fail("%s", strWhy.c_str());
            return EXIT_ERROR;
        }
        // Counts the words left after the command and the family option. "list Program.bin" and
        // "list --family 3 Program.bin" leave 1, "list --family 3" leaves 0 and shows the layout
        // only, and a bare "list" also leaves 0 but is refused.
        int iRest = argc - (bFamily ? 4 : 2);
        if (iRest == 1 || (iRest == 0 && bFamily)) {
            return List(iRest == 1 ? argv[argc - 1] : nullptr, iFamily);
        }
    }
    if (cmd == "verify" && argc == 3) {
        return Verify(argv[2], nullptr);
    }
    if (cmd == "verify" && argc == 5 && std::string_view(argv[2]) == "--pubkey") {
        return Verify(argv[4], argv[3]);
    }
    if (cmd == "sign" && argc == 5 && std::string_view(argv[2]) == "--key") {
        return Sign(argv[3], argv[4]);
    }
    if (cmd == "keygen" && argc == 6 && std::string_view(argv[2]) == "--key" &&
        std::string_view(argv[4]) == "--pubkey") {
        return Keygen(argv[3], argv[5]);
    }
    if (cmd == "extract" && argc == 5) {
        return Extract(argv[2], argv[3], argv[4]);
    }
    // Reached by a known command only when its arguments fit no form, so the message speaks of the
    // arguments and not of an unknown command.
    if (cmd == "list" || cmd == "verify" || cmd == "extract" || cmd == "sign" || cmd == "keygen") {
        Fail("%s: wrong number of arguments (see fwpkg --help)", argv[1]);
    } else {
        Fail("unknown command %s (see fwpkg --help)", argv[1]);
    }
    return EXIT_ERROR;
}
