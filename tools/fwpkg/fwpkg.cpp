// fwpkg: builds, lists, checks, verifies and unpacks firmware packages (Program.bin).
#include "check.h"
#include "package/openssl_ptr.h"
#include "components.h"
#include "diff.h"
#include "extent.h"
#include "json.h"
#include "keys.h"
#include "options.h"
#include "fd_io.h"
#include "package/crc.h"
#include "package/packet.h"
#include "package/signature.h"
#include "package_file.h"
#include "packet_types.h"
#include "unique_fd.h"
#include "update_types.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <getopt.h>
#include <map>
#include <memory>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <thread>
#include <vector>

namespace {

constexpr int EXIT_OK = 0;
constexpr int EXIT_MISMATCH = 1;
constexpr int EXIT_ERROR = 2;
// Kept apart from EXIT_MISMATCH because a cut file usually fails its checksum as well; Verify lets
// this status win over a mismatch, so a script can tell a broken download from a wrong package.
constexpr int EXIT_TRUNCATED = 3;

constexpr const char *USAGE = R"(usage: fwpkg COMMAND [OPTION...] [ARGUMENT...]
  fwpkg create -o OUT --compat LIST [OPTION...]    build a package
  fwpkg list [--family N] [--all] [--json] [PACKAGE]
                                    head, compatibility list, directory, signature and where
                                    family N installs each component; without PACKAGE the
                                    family's components
  fwpkg map [--family N] [--json] [PACKAGE]
                                    the family's flash chip to scale, and where the package's
                                    components land
  fwpkg check [OPTION...] [SELECTION...] PACKAGE
                                    the recorder's own checks, install plan and verdict
  fwpkg verify [--pubkey PUB]... [--key-dir DIR] PACKAGE
                                    payload checksum, and the signature by a trusted key
  fwpkg diff [--json] A B           two packages item by item: heads, lists, entries with
                                    sizes and SHA-256, signer
  fwpkg extract PACKAGE INDEX OUT   copy sub-image INDEX into the file OUT
  fwpkg keygen --key KEY --pubkey PUB
                                    a new Ed25519 key pair
  fwpkg sign --key KEY [--key-pass SOURCE] PACKAGE
                                    sign the package in place (KEY: a PEM file or a
                                    pkcs11: URI of a key in a token)
  fwpkg digest --pubkey PUB [-o OUT] PACKAGE
                                    what an external signer is to sign for key PUB
  fwpkg sign --signature SIG --pubkey PUB PACKAGE
                                    append a signature made elsewhere, once it verifies
  fwpkg --version
Options go in any order, as --opt VALUE or --opt=VALUE. "fwpkg COMMAND --help" describes
a command; tools/fwpkg/README.md describes them all, with a worked example.
Family N: the board family whose layout applies (default: this build's).

Exit status: 0 success; 1 verify: checksums differ, or no valid signature by a trusted key;
diff: the packages differ; 2 bad command line, unreadable or malformed input, a file changed
while it was read, or a failed write; 3 list, map, verify: the package is cut short (the file
ends before its last entry or its signature block); check: the recorder's own exit status of
"update -check" where it would refuse the package (250 not trusted, 252 checksum, 253 board,
254 version, 255 plan or package).
)";

// One row of the help table. pszName has to equal the command word handed to
// FWPKG_ParseCommandLine, since that word is what CommandHelp looks up when --help is met.
struct COMMAND_HELP_S {
    const char *pszName;
    const char *pszHelp;
};

constexpr COMMAND_HELP_S g_astHelp[] = {
    {"create", R"(usage: fwpkg create -o OUT --compat LIST [OPTION...]
Builds a package from files. Prints one line naming what it wrote.
  -o, --output OUT         package file to write (replaced; removed when create fails)
  --compat LIST            compatibility list, board types separated by '$'; repeatable,
                           joined with '$'; up to 1792 bytes. Required: no recorder takes a
                           package without one
  --any-board              write the package without a compatibility list anyway
  --family N               board family whose layout --component follows
  --component NAME=FILE    the data of FILE as component NAME, in the entry family N reads it
                           from (on NOR with its partition's chip offset as FlashOffset); it
                           must fit the partition. NAME: u-boot config uImage program activex
                           slvaeuboot slavekernel slaveprogram bootlogo oem updater
  --inner TEXT             InnerVersion (head field 1)
  --unnamed TEXT           head field 2 (not interpreted by the device)
  --pub TEXT               PubVersion (head field 3)
  --crc-sum TEXT           write TEXT as crcSum (field 4) instead of the computed checksum
  --no-crc-sum             write a head of three fields, without crcSum
  --head TEXT              the whole head text verbatim (replaces the four fields), up to 256 bytes
  --image INDEX=FILE[@FLASHOFFSET]
                           sub-image INDEX (0..13) with the data of FILE and the entry's
                           FlashOffset (default 0); a FILE whose name ends in @NUMBER: FILE@0
  --name INDEX=NAME        FileName of entry INDEX (default: the base name of FILE)
  --entry INDEX=LENGTH,OFFSET[,FLASHOFFSET]
                           entry INDEX with these numbers and no data of its own
  --count N                count word at 0x800 (default: highest index + 1)
  --truncate N             cut the finished file to N bytes (checksum of the cut payload)
Numbers are decimal or 0x-prefixed hexadecimal, 0..4294967295. Sub-image data follow each
other from offset 0x1000 in index order. The checksum is CRC-32/MPEG-2 of the bytes from
0x1000 to the end of the file, written as decimal crcSum.
)"},
    {"list", R"(usage: fwpkg list [--family N] [--all] [--json] [PACKAGE]
Shows the package: head fields, crcSum (its value in hex, its text beside it), compatibility
list, count, the directory entries that hold data (--all: every entry below the count), the
signature, then where family N installs each component, in flash order, with its partition's
offset and size and the fill. Sizes are bytes with MiB beside them; offsets are hexadecimal.
Without PACKAGE: family N's components, entries, devices and partitions. A package cut short
is named ("truncated: SIZE of NEEDED bytes ...") and list exits 3.
  --family N   board family (default: this build's)
  --all        also the empty entries
  --json       the same as one JSON object (fields in tools/fwpkg/README.md)
)"},
    {"map", R"(usage: fwpkg map [--family N] [--json] [PACKAGE]
Draws family N's flash: every partition to scale, one letter each, then a table of the
partitions in chip order with device, offset, end and size. With PACKAGE the columns its
components fill are capitals, and the table gives each component's entry, bytes and how full
its partition is. A package cut short is named in a last line, and map exits 3.
  --family N   board family (default: this build's)
  --json       the table as one JSON object (fields in tools/fwpkg/README.md)
)"},
    {"check", R"(usage: fwpkg check [OPTION...] [SELECTION...] PACKAGE
Runs the recorder's checks of PACKAGE, with the recorder's own code, as "update -local DIR
SELECTION -check" on a recorder of family N: signature, directory, board and version rule,
checksum and install plan, then the plan and a verdict. Partition sizes come from the
family's layout table (no bad blocks are known on the host).
  --family N             board family (default: this build's)
  --board TYPE           the recorder's /proc/board_type (default: the package's first
                         compatible name; a package without one is refused: no board takes it)
  --version-file FILE    the recorder's /.version; without it the version rule is left out
  --uboot-version TEXT   the recorder's /proc/uboot_rev (default: Unknown)
  --pubkey PUB           a key the recorder trusts (repeatable); the signature is required
  --key-dir DIR          the recorder's key directory itself (as /etc/update/keys)
  --json                 the result as one JSON object (fields in tools/fwpkg/README.md)
SELECTION: the recorder's words (all, uImage, program, u-boot, config, activex, slvaeuboot,
slavekernel, slaveprogram) and -loop, -force; default all.
A refusal the recorder's lines leave unexplained gets a line "refused: REASON": a package cut
short, or a board not in the package's list (with both named).
Exit status: 0 the recorder would install the package, else the recorder's own status.
)"},
    {"verify", R"(usage: fwpkg verify [--pubkey PUB]... [--key-dir DIR] PACKAGE
Compares the payload checksum with the head's crcSum. With --pubkey (repeatable) or
--key-dir (every regular file there, as the recorder reads its key directory) also checks
that one of those keys signed the package, and names it: file and fingerprint. The file is
read, not mapped: one changed while it is read is reported as changed (exit 2).
Exit status 0 only when the checksum and (with keys) the signature are good, else 1; 3 for a
package cut short.
)"},
    {"diff", R"(usage: fwpkg diff [--json] A B
Compares two packages item by item, as a release review reads them: size, head fields,
crcSum text, compatibility list, count, every entry that holds data (name, length, flash
offset and the SHA-256 of its data), the signer and whether the file is cut short.
An item both agree in is shown once ("  ITEM: ..."); one they differ in as "- ITEM: A's"
and "+ ITEM: B's". The last line counts the items that differ.
  --json   the same as one JSON object (fields in tools/fwpkg/README.md)
Exit status: 0 the packages agree in every item, 1 they differ, 2 a file cannot be read.
)"},
    {"extract", R"(usage: fwpkg extract PACKAGE INDEX OUT
Copies sub-image INDEX of PACKAGE into the file OUT, byte for byte.
)"},
    {"keygen", R"(usage: fwpkg keygen --key KEY --pubkey PUB [--key-pass SOURCE]
Writes a new Ed25519 key pair: KEY the private key (PEM, mode 0600), PUB the public key
(PEM, for the recorders' /etc/update/keys). Neither file may exist yet. Prints the key's
fingerprint (the first 16 hex digits of SHA-256 over the raw public key).
  --key-pass SOURCE   encrypt KEY (AES-256) with the pass-phrase of SOURCE: file:FILE (its
                      first line) or env:VAR
)"},
    {"sign", R"(usage: fwpkg sign --key KEY [--key-pass SOURCE] PACKAGE
       fwpkg sign --signature SIG --pubkey PUB PACKAGE
Signs PACKAGE in place (a signature it has is replaced). Only a package the recorder takes
is signed, and only with a signature that verifies. Prints the signer's fingerprint.
  --key KEY           the Ed25519 private key: a PEM file, or a key in a PKCS#11 token as
                      pkcs11:token=LABEL;object=LABEL[?module-path=MODULE] (module also from
                      PKCS11_MODULE_PATH; default p11-kit-proxy.so)
  --key-pass SOURCE   the pass-phrase of an encrypted KEY, or the token's PIN: file:FILE (its
                      first line) or env:VAR; never asked for on a terminal
  --signature SIG     a signature made elsewhere of what "fwpkg digest --pubkey PUB" printed:
                      64 bytes, or 128 hex digits
  --pubkey PUB        the public key of the signature given with --signature
)"},
    {"digest", R"(usage: fwpkg digest --pubkey PUB [-o OUT] PACKAGE
Prints, as 176 hex digits, the 88 bytes an external signer (a hardware module, a signing
service) is to sign with Ed25519 for the key PUB: the signature block's fields with PUB and the
length of PACKAGE, and SHA-256 of PACKAGE without a signature it has. Its signature is then
added by "fwpkg sign --signature SIG --pubkey PUB PACKAGE". Only a package the recorder takes.
  --pubkey PUB        the signer's public key (PEM)
  -o, --output OUT    write the 88 bytes themselves into OUT (replaced) instead
)"},
};

// The attribute lets the compiler check the arguments against the format string. It sits on a
// declaration of its own because GCC does not take it between the head and the body of a
// definition.
void Fail(const char *pszFmt, ...) __attribute__((format(printf, 1, 2)));
// Writes one line, prefix and newline included, to standard error, so it never mixes with a
// listing or JSON on standard output. A std::strerror(errno) argument is evaluated before the
// call, so the writes in here cannot change the error it names.
void Fail(const char *pszFmt, ...)
{
    va_list args;
    va_start(args, pszFmt);
    std::fputs("fwpkg: ", stderr);
    std::vfprintf(stderr, pszFmt, args);
    std::fputc('\n', stderr);
    va_end(args);
}

// Finds the help text by exact name. A word without a row falls back to the general usage, so the
// caller has something to print in either case.
const char *CommandHelp(std::string_view cmd)
{
    for (const auto &st : g_astHelp) {
        if (cmd == st.pszName) {
            return st.pszHelp;
        }
    }
    return USAGE;
}

// Lies above every character code, so a long option's value cannot be mistaken for a short
// option's letter, for the 1 that marks an operand, or for the '?' and ':' of an error. Value
// minus base is the row in the command's table.
constexpr int LONG_OPTION_BASE = 0x100;

// The long options WORD (without "--" and "=VALUE") abbreviates: itself alone when it is one.
std::vector<const option *> OptionsNamed(const option *pstLong, std::string_view word)
{
    // With the rows "key" and "key-pass", the word "ke" gives both, while "key" gives its own row
    // alone although it also begins the other. An empty word gives nothing, though every name
    // starts with it.
    std::vector<const option *> vecFound;
    for (const option *p = pstLong; p->name != nullptr; ++p) {
        if (word == p->name) {
            return {p};
        }
        if (!word.empty() && std::string_view(p->name).starts_with(word)) {
            vecFound.push_back(p);
        }
    }
    return vecFound;
}

} // namespace

// The one parser behind all commands. It returns FWPKG_PARSE_GO when the whole line is taken, 0
// once help or the version is printed, and 2 after a message about a bad option or when onOption
// refuses. onOption gets the long name even where the short form was typed, and is called in
// command line order, so options ahead of a bad one have already taken effect when 2 comes back.
int FWPKG_ParseCommandLine(const char *pszCmd, int argc, char *argv[], const char *pszShort, const option *pstLong,
                           std::vector<std::string> *pvecOperands,
                           const std::function<bool(std::string_view, const char *)> &onOption)
{
    // '-': operands come back in order as 1, whatever POSIXLY_CORRECT says; ':' missing values.
    std::string strShort = std::string("-:") + pszShort + "hV";
    // Each long option its own value: the C library calls an abbreviation ambiguous only when
    // its candidates differ, and would take the first of options that share a value.
    std::vector<option> vecLong;
    // Row i of the copy stands for row i of pstLong, which is what lets a returned value be turned
    // back into its row: the third option comes back as 0x102. The flag pointer is null so that
    // getopt_long returns the value instead of storing it.
    for (const option *p = pstLong; p->name != nullptr; ++p) {
        vecLong.push_back({p->name, p->has_arg, nullptr, LONG_OPTION_BASE + static_cast<int>(vecLong.size())});
    }
    // getopt_long finds the end of the table by a row of zeros.
    vecLong.push_back({nullptr, 0, nullptr, 0});
    // Copies the pointers, not the strings: slot 0 can be replaced without changing the caller's
    // array, and the closing null gives the array the form a C argv has. Operands and option
    // values still point into the caller's strings.
    std::vector<char *> vecArgv(argv, argv + argc);
    vecArgv.push_back(nullptr);
    vecArgv[0] = const_cast<char *>(pszCmd);
    // In glibc 0, unlike 1, makes getopt_long start afresh and read the leading '-' of the short
    // options anew. With opterr at 0 the library prints nothing itself, which leaves the wording
    // of errors to the branches below.
    optind = 0;
    opterr = 0;
    for (;;) {
        int c = getopt_long(argc, vecArgv.data(), strShort.c_str(), vecLong.data(), nullptr);
        if (c == -1) {
            break;
        }
        std::string strName;
        if (c >= LONG_OPTION_BASE) {
            // The row gives the full name even for an abbreviation. Help and version keep their
            // letters so that they meet the same branches as -h and -V; any other long option
            // becomes 0, whatever its own short letter is, and so reaches the last branch with its
            // name already known.
            const option &stMatched = pstLong[c - LONG_OPTION_BASE];
            strName = std::string("--") + stMatched.name;
            c = stMatched.val == 'h' || stMatched.val == 'V' ? stMatched.val : 0;
        }
        if (c == 1) {
            pvecOperands->emplace_back(optarg);
        } else if (c == 'h') {
            std::fputs(CommandHelp(pszCmd), stdout);
            return 0;
        } else if (c == 'V') {
            std::printf("fwpkg %s\n", FWPKG_VERSION);
            return 0;
        } else if (c == '?' || c == ':') {
            // optind normally stands one past the refused word. The bounds test covers an index
            // outside the copied array, where an empty word is used instead.
            std::string strWord = optind > 0 && optind <= argc ? vecArgv[optind - 1] : "";
            const bool bValueGiven = strWord.starts_with("--") && strWord.find('=') != std::string::npos;
            // A long option refused over its value leaves that value in optopt, which gives its
            // full name: "--fam" without a value is reported as "--family needs a value". A
            // smaller optopt is the letter of a short option.
            if (optopt >= LONG_OPTION_BASE) {
                strWord = std::string("--") + pstLong[optopt - LONG_OPTION_BASE].name;
            } else if (optopt != 0 && optopt != 1 && !strWord.starts_with("--")) {
                strWord = std::string("-") + static_cast<char>(optopt);
            }
            // Drops "=VALUE", so "--bogus=5" is named as "--bogus" and the name can be compared
            // with the table. A word without '=' stays whole, because substr takes npos as "to the
            // end".
            strWord = strWord.substr(0, strWord.find('='));
            std::vector<const option *> vecNamed;
            // getopt_long answers '?' for an unknown option, an ambiguous one and one given a
            // value it does not take. Matching the word again tells these apart: several rows mean
            // ambiguous, one row without a value but with '=' on the line means the value was
            // unwanted.
            if (strWord.starts_with("--")) {
                vecNamed = OptionsNamed(pstLong, std::string_view(strWord).substr(2));
            }
            if (c == ':') {
                std::fprintf(stderr, "fwpkg: %s needs a value\n", strWord.c_str());
            } else if (vecNamed.size() > 1) {
                std::string strList;
                for (const option *p : vecNamed) {
                    strList += std::string(strList.empty() ? "" : ", ") + "--" + p->name;
                }
                std::fprintf(stderr, "fwpkg: %s: option %s is ambiguous: %s (see fwpkg %s --help)\n", pszCmd,
                             strWord.c_str(), strList.c_str(), pszCmd);
            } else if (vecNamed.size() == 1 && vecNamed[0]->has_arg == no_argument && bValueGiven) {
                std::fprintf(stderr, "fwpkg: %s: option --%s takes no value\n", pszCmd, vecNamed[0]->name);
            } else {
                std::fprintf(stderr, "fwpkg: %s: unknown option %s (see fwpkg %s --help)\n", pszCmd, strWord.c_str(),
                             pszCmd);
            }
            return 2;
        } else {
            // Only a short option comes here without a name; it takes that of the first row with
            // its letter, so "-o" reaches onOption as "--output". For a long option the loop ends
            // at once because strName is filled.
            for (const option *p = pstLong; strName.empty() && p->name != nullptr; ++p) {
                if (p->val == c) {
                    strName = std::string("--") + p->name;
                }
            }
            if (!onOption(strName, optarg)) {
                return 2;
            }
        }
    }
    // Operands among the options were delivered inside the loop as code 1. What is left are the
    // words after "--", where scanning stops, so a file whose name begins with '-' can still be
    // given.
    for (int i = optind; i < argc; ++i) {
        pvecOperands->emplace_back(vecArgv[i]);
    }
    return FWPKG_PARSE_GO;
}

namespace {

// Reads a whole string as a 32-bit number, decimal unless it starts with 0x or 0X; a leading zero
// does not mean octal, so "010" is 10. Nothing comes back for an empty string, trailing characters
// or a value above 0xFFFFFFFF.
std::optional<std::uint32_t> ParseNumber(std::string_view text)
{
    std::string str(text);
    // strtoull would take these itself: it skips leading blanks, accepts a sign, and turns "-1"
    // into a huge positive value instead of an error.
    if (str.empty() || str[0] == '-' || str[0] == '+' || str[0] == ' ') {
        return std::nullopt;
    }
    int iBase = 10;
    const char *psz = str.c_str();
    // Asks for at least one character behind the prefix. A bare "0x" stays in base 10, where
    // strtoull stops at the 'x' and the end test refuses it.
    if (str.size() > 2 && str[0] == '0' && (str[1] == 'x' || str[1] == 'X')) {
        iBase = 16;
        psz += 2;
    }
    if (*psz == '\0' || *psz == '-' || *psz == '+' || *psz == ' ') {
        return std::nullopt;
    }
    // strtoull reports overflow only through errno and leaves it alone on success, so an old error
    // has to be cleared first. A number too big for 64 bits is caught by errno, one such as
    // 0x100000000 by the comparison.
    errno = 0;
    char *pszEnd = nullptr;
    unsigned long long ullValue = std::strtoull(psz, &pszEnd, iBase);
    if (errno != 0 || *pszEnd != '\0' || ullValue > 0xFFFFFFFFull) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(ullValue);
}

// What the command line asks of one directory slot. Its data come either from strFile or, with
// bRaw, from the given numbers; while neither is set, only --name has been seen for the slot, and
// ParseCreate refuses it if that is still so at the end.
struct ENTRY_SPEC_S {
    std::string strFile; // data file, empty for --entry
    bool bRaw = false; // numbers given by --entry
    std::uint32_t ulLength = 0;
    std::uint32_t ulOffset = 0;
    std::uint32_t ulFlash = 0;
    // Unset means that the base name of strFile is used; set but empty writes an empty name.
    std::optional<std::string> name;
};

// Everything create was told, gathered before any file is opened. The optional members keep "not
// given" apart from "given but empty", a difference the checks on --head and the choice of
// checksum text depend on.
struct CREATE_S {
    std::string strOut;
    std::string strInner;
    std::string strUnnamed;
    std::string strPub;
    std::optional<std::string> crcSum;
    bool bNoCrcSum = false;
    std::optional<std::string> head;
    std::optional<std::string> compat;
    // The map's ascending order is relied on: BuildPackage lays the data out in that order and
    // takes the last index it meets as the highest.
    std::map<std::uint32_t, ENTRY_SPEC_S> entries;
    std::optional<std::uint32_t> count;
    std::optional<std::uint32_t> truncate;
    int iFamily = UPDATE_BOARD_FAMILY;
    // Stored unresolved, because a --family later on the line still decides which entry and flash
    // offset a component gets.
    std::vector<std::string> components; // NAME=FILE
    bool bAnyBoard = false;
};

// Splits "INDEX=REST"; the index must name a directory slot.
bool SplitIndexed(const char *pszOpt, std::string_view arg, std::uint32_t *pulIndex, std::string_view *pRest)
{
    // The first '=' splits, so the rest may hold more of them: "3=a=b" gives index 3 and "a=b". On
    // success the rest is a view into arg and lives no longer than the text behind arg.
    std::size_t ulEq = arg.find('=');
    if (ulEq == std::string_view::npos) {
        Fail("%s %.*s: expected INDEX=...", pszOpt, static_cast<int>(arg.size()), arg.data());
        return false;
    }
    auto index = ParseNumber(arg.substr(0, ulEq));
    // The bound also protects BuildPackage, which multiplies the index by the entry size to find a
    // place inside the fixed head area.
    if (!index || *index >= PACKET_MAX_ENTRIES) {
        Fail("%s %.*s: INDEX must be 0..%u", pszOpt, static_cast<int>(arg.size()), arg.data(),
             static_cast<unsigned>(PACKET_MAX_ENTRIES - 1));
        return false;
    }
    *pulIndex = *index;
    *pRest = arg.substr(ulEq + 1);
    return true;
}

// One option of create, by its long name ("--inner"), with its value (null for a flag).
bool CreateOption(std::string_view opt, const char *pszVal, CREATE_S *pst)
{
    // The two flags come first because their value pointer is null, and making a string_view from
    // a null pointer is undefined. Below this point the option tables guarantee a value.
    if (opt == "--no-crc-sum") {
        pst->bNoCrcSum = true;
        return true;
    }
    if (opt == "--any-board") {
        pst->bAnyBoard = true;
        return true;
    }
    const std::string strOpt(opt);
    const char *pszOpt = strOpt.c_str();
    std::string_view val = pszVal;
    if (opt == "--output") {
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
        // Repeats add up instead of replacing: "--compat A --compat B" becomes "A$B", the same as
        // giving that list once.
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
            Fail("%s %s: not a number 0..4294967295", pszOpt, pszVal);
            return false;
        }
        (opt == "--count" ? pst->count : pst->truncate) = *number;
    } else if (opt == "--image" || opt == "--entry" || opt == "--name") {
        std::uint32_t ulIndex = 0;
        std::string_view rest;
        if (!SplitIndexed(pszOpt, val, &ulIndex, &rest)) {
            return false;
        }
        // Creates the slot on first mention, so --name may stand before or after the option that
        // brings the data for the same index.
        ENTRY_SPEC_S &entry = pst->entries[ulIndex];
        if (opt == "--name") {
            // A name as long as the field is refused too, which keeps one byte for the closing
            // NUL.
            if (rest.size() >= sizeof(SUB_IMAGE_S::FileName)) {
                Fail("--name %s: a name holds at most 127 characters", pszVal);
                return false;
            }
            entry.name = std::string(rest);
            return true;
        }
        // --image and --entry are two sources for one slot. A second source is refused rather than
        // letting the later one win, whichever of the two came first.
        if (!entry.strFile.empty() || entry.bRaw) {
            Fail("%s %s: entry %u is given twice", pszOpt, pszVal, static_cast<unsigned>(ulIndex));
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
            // Cuts the text at its commas and reads each piece as a number. An empty piece, as in
            // "1,,2", fails in ParseNumber and ends the loop. "0x100,0x1000" gives length and
            // offset, and the flash offset defaults to 0; one number or four are refused.
            std::vector<std::uint32_t> numbers;
            std::size_t ulStart = 0;
            bool bOk = true;
            while (bOk) {
                std::size_t ulComma = rest.find(',', ulStart);
                auto number = ParseNumber(rest.substr(
                    ulStart, ulComma == std::string_view::npos ? std::string_view::npos : ulComma - ulStart));
                bOk = number.has_value();
                if (bOk) {
                    numbers.push_back(*number);
                }
                if (ulComma == std::string_view::npos) {
                    break;
                }
                ulStart = ulComma + 1;
            }
            if (!bOk || numbers.size() < 2 || numbers.size() > 3) {
                Fail("--entry %s: expected INDEX=LENGTH,OFFSET[,FLASHOFFSET]", pszVal);
                return false;
            }
            // Marks the slot as taken even when the three numbers are zero, which no other member
            // could show.
            entry.bRaw = true;
            entry.ulLength = numbers[0];
            entry.ulOffset = numbers[1];
            entry.ulFlash = numbers.size() > 2 ? numbers[2] : 0;
        }
    }
    return true;
}

// A letter in the last column gives the row a short form. The other rows can share 0, since a long
// option is recognised by its row and not by this value.
const option g_astCreateOptions[] = {
    {"output", required_argument, nullptr, 'o'},
    {"inner", required_argument, nullptr, 0},
    {"unnamed", required_argument, nullptr, 0},
    {"pub", required_argument, nullptr, 0},
    {"crc-sum", required_argument, nullptr, 0},
    {"no-crc-sum", no_argument, nullptr, 0},
    {"head", required_argument, nullptr, 0},
    {"compat", required_argument, nullptr, 0},
    {"any-board", no_argument, nullptr, 0},
    {"count", required_argument, nullptr, 0},
    {"truncate", required_argument, nullptr, 0},
    {"image", required_argument, nullptr, 0},
    {"entry", required_argument, nullptr, 0},
    {"name", required_argument, nullptr, 0},
    {"family", required_argument, nullptr, 0},
    {"component", required_argument, nullptr, 0},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

// FWPKG_PARSE_GO, or the exit status (0 after --help).
int ParseCreate(int argc, char *argv[], CREATE_S *pst)
{
    // Works in two stages. Options are first stored as they come; the checks that depend on the
    // whole line follow, such as finding a component under the final family or spotting options
    // that exclude each other. Nothing is written here, so a refused command line leaves an
    // existing output file as it was.
    std::vector<std::string> operands;
    int iParse = FWPKG_ParseCommandLine(
        "create", argc, argv, "o:", g_astCreateOptions, &operands,
        [&](std::string_view opt, const char *pszVal) { return CreateOption(opt, pszVal, pst); });
    if (iParse != FWPKG_PARSE_GO) {
        return iParse;
    }
    if (!operands.empty()) {
        Fail("create: unexpected argument %s (see fwpkg create --help)", operands.front().c_str());
        return EXIT_ERROR;
    }
    if (pst->strOut.empty()) {
        Fail("create: no output file (-o OUT)");
        return EXIT_ERROR;
    }
    for (const auto &strArg : pst->components) {
        FWPKG_ITEM_S stItem;
        std::string strWhy;
        if (!FWPKG_ResolveComponent(pst->iFamily, strArg, &stItem, &strWhy)) {
            Fail("%s", strWhy.c_str());
            return EXIT_ERROR;
        }
        // Components share the slots with --image and --entry, so this test catches a clash with
        // those as well as two components that land in the same entry.
        ENTRY_SPEC_S &entry = pst->entries[stItem.ulIndex];
        if (!entry.strFile.empty() || entry.bRaw) {
            Fail("--component %s: entry %u is given twice", strArg.c_str(), static_cast<unsigned>(stItem.ulIndex));
            return EXIT_ERROR;
        }
        // Only the file and flash offset are set: a --name given for the same index stays in
        // force, otherwise the file's base name is used as for --image.
        entry.strFile = stItem.strFile;
        entry.ulFlash = stItem.ulFlashOffset;
    }
    // Has to come after the components are resolved, because one of them may supply the data for a
    // slot that until then had just a name.
    for (const auto &[ulIndex, entry] : pst->entries) {
        if (entry.strFile.empty() && !entry.bRaw) {
            Fail("--name %u: entry %u has no --image or --entry", static_cast<unsigned>(ulIndex),
                 static_cast<unsigned>(ulIndex));
            return EXIT_ERROR;
        }
    }
    // A verbatim head leaves no place for single fields, so any of them beside --head is an error
    // instead of being dropped silently.
    if (pst->head &&
        (!pst->strInner.empty() || !pst->strUnnamed.empty() || !pst->strPub.empty() || pst->crcSum || pst->bNoCrcSum)) {
        Fail("create: --head replaces --inner, --unnamed, --pub, --crc-sum and --no-crc-sum");
        return EXIT_ERROR;
    }
    if (pst->crcSum && pst->bNoCrcSum) {
        Fail("create: --crc-sum and --no-crc-sum exclude each other");
        return EXIT_ERROR;
    }
    // An empty list counts as none, so a script whose variable turned out empty is stopped here
    // too; --any-board is the one way past.
    if ((!pst->compat || pst->compat->empty()) && !pst->bAnyBoard) {
        Fail("create: no compatibility list (--compat LIST): no recorder takes a package without one; "
             "--any-board writes it anyway");
        return EXIT_ERROR;
    }
    if (pst->entries.empty()) {
        Fail("create: no entries (--component, --image or --entry): no recorder takes a package without one");
        return EXIT_ERROR;
    }
    return FWPKG_PARSE_GO;
}

// Appends the file's data at *pllEnd; its length into *pulLength.
bool AppendFile(int iOut, const std::string &strFile, off_t *pllEnd, std::uint32_t *pulLength)
{
    // Copies one file to the current end of the package and moves that end along with every block
    // written. After a failure *pllEnd and the output are partly advanced, which does no harm
    // because Create then removes the output.
    UniqueFd in(::open(strFile.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) {
        Fail("cannot open %s: %s", strFile.c_str(), std::strerror(errno));
        return false;
    }
    std::vector<unsigned char> buf(PACKET_COPY_BUFFER_SIZE);
    std::uint64_t ullTotal = 0;
    for (;;) {
        ssize_t n = UPDATE_ReadFull(in.get(), buf.data(), buf.size());
        if (n < 0) {
            Fail("cannot read %s: %s", strFile.c_str(), std::strerror(errno));
            return false;
        }
        // Zero bytes is the end of the input. An empty file ends here at once and gives an entry
        // of length 0 without moving the end.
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
    // Two limits are checked: the file's own length, and the position behind it, which
    // BuildPackage stores as the 32-bit offset of the next entry. A file of 10 bytes is refused if
    // it would push the end past 0xFFFFFFFF.
    if (ullTotal > 0xFFFFFFFFull || static_cast<std::uint64_t>(*pllEnd) > 0xFFFFFFFFull) {
        Fail("%s: the package format holds 32-bit lengths and offsets only", strFile.c_str());
        return false;
    }
    *pulLength = static_cast<std::uint32_t>(ullTotal);
    return true;
}

// "out/u.bin" gives "u.bin", a path without a slash is returned whole, and the empty path of a raw
// entry gives an empty name.
std::string BaseName(const std::string &strPath)
{
    std::size_t ulSlash = strPath.rfind('/');
    return ulSlash == std::string::npos ? strPath : strPath.substr(ulSlash + 1);
}

// Builds the file in a fixed order: a zeroed head area to hold the place, the data, the cut, the
// checksum read back from the file, and last the real head. The head text carries the checksum, so
// it cannot be composed earlier. On failure a partial file is left for the caller to remove.
bool BuildPackage(const CREATE_S &st, int iOut)
{
    // Create opens without O_TRUNC, so the bytes of an older file go away here. If the old file
    // were longer, its tail would remain behind the new data and count in the checksum.
    if (::ftruncate(iOut, 0) != 0) {
        Fail("cannot truncate %s: %s", st.strOut.c_str(), std::strerror(errno));
        return false;
    }
    // Starts as zeros, so slots that are not named, and the space behind short texts, are zero in
    // the finished package.
    std::array<unsigned char, PACKET_PAYLOAD_OFFSET> aucHead{};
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
        // The numbers of a raw entry are written as given and no data are added, so llEnd stays
        // put and the next file follows the previous one. The offset may point anywhere, even into
        // another entry's data.
        if (stSpec.bRaw) {
            stEntry.FileLength = stSpec.ulLength;
            stEntry.FileOffset = stSpec.ulOffset;
        } else {
            // The cast loses nothing: AppendFile has refused any end beyond 32 bits. The first
            // file gets PACKET_PAYLOAD_OFFSET, the next one that plus the first one's length.
            stEntry.FileOffset = static_cast<std::uint32_t>(llEnd);
            if (!AppendFile(iOut, stSpec.strFile, &llEnd, &stEntry.FileLength)) {
                return false;
            }
        }
        PACKET_EncodeEntry(stEntry, aucHead.data() + PACKET_DIR_OFFSET + ulIndex * PACKET_ENTRY_SIZE);
        // The map ascends, so the last assignment stands. Entries 0 and 5 give a count of 6, and
        // slots 1 to 4 remain zeroed.
        ulHighest = ulIndex + 1;
    }
    PACKET_PutLe32(aucHead.data() + PACKET_COUNT_OFFSET, st.count ? *st.count : ulHighest);

    // A cut at or behind the start of the payload is made before the checksum, which then
    // describes the bytes that remain. A cut inside the head area has to wait, since writing the
    // head below would lengthen the file again. A value beyond the present end lengthens the file
    // with zeros.
    if (st.truncate && *st.truncate >= PACKET_PAYLOAD_OFFSET && ::ftruncate(iOut, *st.truncate) != 0) {
        Fail("cannot truncate %s: %s", st.strOut.c_str(), std::strerror(errno));
        return false;
    }
    // The sum is taken from the file and not from the data as they pass, so it includes the effect
    // of the cut. This is why the output is opened for reading as well.
    std::uint32_t ulCrc = 0;
    if (PACKET_CountCrc(iOut, &ulCrc) != 0) {
        Fail("cannot read back %s", st.strOut.c_str());
        return false;
    }

    std::string strHead;
    if (st.head) {
        strHead = *st.head;
    } else {
        // Joins the fields with '$', empty ones included, so their positions hold: inner "1.0", no
        // second field, pub "2.0" and checksum 123 give "1.0$$2.0$123".
        strHead = st.strInner + "$" + st.strUnnamed + "$" + st.strPub;
        if (!st.bNoCrcSum) {
            strHead += "$" + (st.crcSum ? *st.crcSum : std::to_string(ulCrc));
        }
        // Composed text must leave a byte for its NUL, which the zeroed area supplies. A verbatim
        // --head may fill the area to the last byte, hence the looser comparison after this block.
        if (strHead.size() >= PACKET_HEAD_TEXT_SIZE) {
            Fail("head text \"%s\" is %zu bytes; the head area holds %u with its NUL", strHead.c_str(), strHead.size(),
                 static_cast<unsigned>(PACKET_HEAD_TEXT_SIZE));
            return false;
        }
    }
    if (strHead.size() > PACKET_HEAD_TEXT_SIZE) {
        Fail("--head is %zu bytes; the head area holds %u", strHead.size(),
             static_cast<unsigned>(PACKET_HEAD_TEXT_SIZE));
        return false;
    }
    std::string strCompat = st.compat ? *st.compat : "";
    // A list that fills the area exactly is accepted and then has no NUL behind it; List allows
    // for that with a buffer one byte longer. Both size checks must stay ahead of the copies,
    // which have no bound of their own.
    if (strCompat.size() > PACKET_COMPAT_LIST_SIZE) {
        Fail("--compat is %zu bytes; the compatibility list holds %u", strCompat.size(),
             static_cast<unsigned>(PACKET_COMPAT_LIST_SIZE));
        return false;
    }
    std::memcpy(aucHead.data(), strHead.data(), strHead.size());
    std::memcpy(aucHead.data() + PACKET_HEAD_TEXT_SIZE, strCompat.data(), strCompat.size());
    // Replaces the zeroed placeholder in one write with texts, count word and directory together.
    if (!UPDATE_WriteAllAt(iOut, aucHead.data(), aucHead.size(), 0)) {
        Fail("cannot write %s: %s", st.strOut.c_str(), std::strerror(errno));
        return false;
    }
    if (st.truncate && *st.truncate < PACKET_PAYLOAD_OFFSET && ::ftruncate(iOut, *st.truncate) != 0) {
        Fail("cannot truncate %s: %s", st.strOut.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

// Runs parse, open, build, sync and report in that order. Once the output is open, a failure
// removes it, an older file of that name included, so a half-made package does not stay behind.
int Create(int argc, char *argv[])
{
    CREATE_S st;
    if (int iParse = ParseCreate(argc, argv, &st); iParse != FWPKG_PARSE_GO) {
        return iParse;
    }
    // There is no O_TRUNC here: BuildPackage empties the file itself. Reading is needed for the
    // checksum.
    UniqueFd out(::open(st.strOut.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!out) {
        Fail("cannot create %s: %s", st.strOut.c_str(), std::strerror(errno));
        return EXIT_ERROR;
    }
    if (!BuildPackage(st, out.get())) {
        out.reset();
        ::unlink(st.strOut.c_str());
        return EXIT_ERROR;
    }
    // Forces the data to disk, where a full or failing device may first show itself. EINVAL is let
    // through because it means that the target, a special file for example, does not support
    // syncing at all.
    if (::fsync(out.get()) != 0 && errno != EINVAL) {
        Fail("cannot write %s: %s", st.strOut.c_str(), std::strerror(errno));
        out.reset();
        ::unlink(st.strOut.c_str());
        return EXIT_ERROR;
    }
    struct stat stOut {};
    ::fstat(out.get(), &stOut);
    std::string strCompat = st.compat && !st.compat->empty() ? "for " + *st.compat : "for no board (--any-board)";
    std::printf("wrote %s: %s, %zu %s, %s\n", st.strOut.c_str(),
                FWPKG_Bytes(static_cast<std::uint64_t>(stOut.st_size)).c_str(), st.entries.size(),
                st.entries.size() == 1 ? "entry" : "entries", strCompat.c_str());
    return EXIT_OK;
}

// The bytes before the payload of the package file (zero where the file ends earlier).
bool ReadHeadArea(const char *pszFile, PACKET_HEAD_AREA_S *pst)
{
    // Opens the file for this one read and closes it again; callers that need more open their own
    // descriptor. A file that ends early is still a success, so List, Map and Extract ask
    // HasCount() before they use the count word.
    UniqueFd fd(::open(pszFile, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        Fail("cannot open %s: %s", pszFile, std::strerror(errno));
        return false;
    }
    if (!UPDATE_ReadHeadArea(fd.get(), pst)) {
        Fail("cannot read %s: %s", pszFile, std::strerror(errno));
        return false;
    }
    return true;
}

void HeadFields(const PACKET_HEAD_AREA_S &st, PACKET_HEAD_FIELDS_S *pstFields)
{
    // The text is split in a local copy of exactly the field's size, and the size is passed along
    // because a full head text has no closing NUL.
    char szHead[PACKET_HEAD_TEXT_SIZE];
    std::memcpy(szHead, st.HeadText(), sizeof(szHead));
    PACKET_SplitHead(szHead, sizeof(szHead), pstFields);
}

// Lets unique_ptr close a FILE on early returns. The result of fclose is lost here, so a file
// whose contents matter is closed through CloseWritten instead.
struct FileDeleter {
    void operator()(FILE *p) const
    {
        std::fclose(p);
    }
};

// Two lower-case digits a byte with the leading zero kept, so 0x0A becomes "0a" and the text is
// twice ulLen long.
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

// The signature block as list shows it: null when the package has none.
FwJson SignatureJson(int iFd, std::string *pstrLine)
{
    // Fills the text line and returns the JSON form of the same state, so the two outputs of list
    // agree. No trusted key is involved: "signed" tells whose key the block carries, not that
    // anyone trusts it. Any state besides valid and damaged, a failed read included, gives an
    // empty line and null.
    PACKET_SIG_BLOCK_S stBlock;
    PACKET_SIG_STATE_E eState = PACKET_ReadSigBlock(iFd, &stBlock);
    if (eState == PACKET_SIG_VALID) {
        std::string strKey = Hex(stBlock.aucKey.data(), stBlock.aucKey.size());
        std::string strFp = PACKET_KeyFingerprint(stBlock.aucKey);
        *pstrLine = "signature: key " + strKey + " fingerprint " + strFp + " signed " +
                    std::to_string(stBlock.ullSignedLength) + " bytes\n";
        return FwJson::Object()
            .Add("state", FwJson::Str("signed"))
            .Add("key", FwJson::Str(strKey))
            .Add("fingerprint", FwJson::Str(strFp))
            .Add("signed_length", FwJson::Int(static_cast<std::int64_t>(stBlock.ullSignedLength)));
    }
    if (eState == PACKET_SIG_DAMAGED) {
        *pstrLine = "signature: damaged\n";
        return FwJson::Object().Add("state", FwJson::Str("damaged"));
    }
    pstrLine->clear();
    return FwJson::Null();
}

// Creates PATH for writing; never replaces an existing file (a key is not to be lost by a typo).
std::unique_ptr<FILE, FileDeleter> CreateNew(const char *pszPath, mode_t mode)
{
    // The mode is applied by open itself, so a private key's file has its narrow permissions from
    // the first moment and not only after a later chmod. O_EXCL makes the test for an existing
    // file and the creation one step.
    UniqueFd fd(::open(pszPath, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!fd) {
        Fail("cannot create %s: %s", pszPath, std::strerror(errno));
        return nullptr;
    }
    // After a successful fdopen the stream owns the descriptor, so fd has to let go of it or it
    // would be closed twice. If fdopen fails, fd still owns it and closes it on return.
    std::unique_ptr<FILE, FileDeleter> file(::fdopen(fd.get(), "w"));
    if (file) {
        fd.release();
    } else {
        Fail("cannot write %s: %s", pszPath, std::strerror(errno));
    }
    return file;
}

// Takes the stream over and closes it in either case. Data go from the stdio buffer to the kernel
// with fflush, then to disk with fsync; an error that buffering had hidden, such as a full disk,
// appears here, and the caller decides what to remove.
bool CloseWritten(std::unique_ptr<FILE, FileDeleter> file, const char *pszPath)
{
    bool bOk = std::fflush(file.get()) == 0 && ::fsync(::fileno(file.get())) == 0;
    // fclose stands to the left of && so that it runs even when the flush has failed. release()
    // comes first so that the deleter does not close the stream a second time.
    bOk = std::fclose(file.release()) == 0 && bOk;
    if (!bOk) {
        Fail("cannot write %s: %s", pszPath, std::strerror(errno));
    }
    return bOk;
}

// The pass-phrase is read and the key made before a file is created, so a wrong source leaves
// nothing behind. The private half is written and synced before the public one.
int Keygen(const char *pszKey, const char *pszPub, const std::optional<std::string> &passSource)
{
    std::string strPass;
    std::string strWhy;
    if (passSource && !FWPKG_ReadSecret(*passSource, &strPass, &strWhy)) {
        Fail("%s", strWhy.c_str());
        return EXIT_ERROR;
    }
    UniquePkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    if (!key) {
        Fail("cannot make an Ed25519 key");
        return EXIT_ERROR;
    }
    auto priv = CreateNew(pszKey, 0600);
    if (!priv) {
        return EXIT_ERROR;
    }
    // With a pass-phrase: PKCS#8 encrypted with AES-256-CBC, as "openssl pkey -aes256" writes it.
    int iWritten = passSource ? PEM_write_PKCS8PrivateKey(priv.get(), key.get(), EVP_aes_256_cbc(), strPass.data(),
                                                          static_cast<int>(strPass.size()), nullptr, nullptr)
                              : PEM_write_PrivateKey(priv.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    // The pass-phrase has done its work once the key is encoded. OPENSSL_cleanse is used because a
    // compiler may drop a plain memset of memory that is not read again.
    if (!strPass.empty()) {
        OPENSSL_cleanse(strPass.data(), strPass.size());
    }
    // A key file that could not be written in full is removed, which also lets the command be
    // repeated: CreateNew would refuse the name if the file were still there.
    if (iWritten != 1 || !CloseWritten(std::move(priv), pszKey)) {
        ::unlink(pszKey);
        return EXIT_ERROR;
    }
    // If PUB exists already, CreateNew refuses it, and the KEY file written just before is taken
    // away again, so no private key stays without its public half.
    auto pub = CreateNew(pszPub, 0644);
    if (!pub || PEM_write_PUBKEY(pub.get(), key.get()) != 1 || !CloseWritten(std::move(pub), pszPub)) {
        ::unlink(pszKey);
        if (pub) {
            ::unlink(pszPub);
        }
        return EXIT_ERROR;
    }
    // The fingerprint is taken over the raw key and not over the PEM text, the same form that
    // list, sign and verify use, so the values can be compared. ulRaw holds the buffer's size
    // going in and the key's length coming out.
    PACKET_PUBKEY aucRaw{};
    std::size_t ulRaw = aucRaw.size();
    EVP_PKEY_get_raw_public_key(key.get(), aucRaw.data(), &ulRaw);
    std::printf("wrote %s (private key, keep it secret) and %s (public key for /etc/update/keys): fingerprint %s\n",
                pszKey, pszPub, PACKET_KeyFingerprint(aucRaw).c_str());
    return EXIT_OK;
}

// Package checksum register over [ullStart, ullEnd) of the file, chained on ulCrc.
bool CrcRange(int iFd, std::uint64_t ullStart, std::uint64_t ullEnd, std::uint32_t *pulCrc)
{
    // Reads the range block by block and carries the register from one to the next, so the result
    // does not depend on the buffer's size. The last block is cut to what remains, and an empty
    // range leaves *pulCrc unchanged. After a failed read the register covers only part of the
    // range.
    std::vector<unsigned char> buf(PACKET_COPY_BUFFER_SIZE);
    while (ullStart < ullEnd) {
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
    // Undoes one bit of the checksum a round. A forward step shifts left and, if a 1 falls out,
    // applies 0x04C11DB7; that constant is odd, so a set low bit shows that it was applied. For
    // 0x04C11DB7 the round removes the constant, leaving 0, and puts the lost bit back:
    // 0x80000000, which one forward step turns into 0x04C11DB7 again.
    for (int i = 0; i < 32; ++i) {
        ulTarget = (ulTarget & 1u) != 0 ? ((ulTarget ^ 0x04C11DB7u) >> 1) | 0x80000000u : ulTarget >> 1;
    }
    return ulTarget;
}

// A package made ready for its signature block: the bytes the block covers (a block it has
// already is left out) and the checksum register at their end.
struct SIGN_TARGET_S {
    UniqueFd fd;
    // The number of bytes the signature covers, counted from the start of the file. It is also the
    // offset at which WriteSigBlock puts the block.
    std::uint64_t ullSigned = 0;
    // Covers the payload alone, from PACKET_PAYLOAD_OFFSET to ullSigned. WriteSigBlock continues
    // from it and has to bring the register back to it.
    std::uint32_t ulCrc = 0;
};

// Only a package the device takes is signed: false after a message otherwise.
bool OpenSignTarget(const char *pszFile, bool bWrite, SIGN_TARGET_S *pst)
{
    // Digest asks for reading only and so works on a write-protected package; both ways of signing
    // ask for writing, which brings a missing permission to light before a signature is made.
    pst->fd.reset(::open(pszFile, (bWrite ? O_RDWR : O_RDONLY) | O_CLOEXEC));
    struct stat st {};
    if (!pst->fd || ::fstat(pst->fd.get(), &st) != 0) {
        Fail("cannot open %s: %s", pszFile, std::strerror(errno));
        return false;
    }
    // A signature the package already has is replaced.
    PACKET_SIG_BLOCK_S stOld;
    // With a damaged or unreadable block it cannot be told where the signed bytes end, so neither
    // state is treated like a package without a signature.
    PACKET_SIG_STATE_E eState = PACKET_ReadSigBlock(pst->fd.get(), &stOld);
    if (eState == PACKET_SIG_DAMAGED || eState == PACKET_SIG_UNREADABLE) {
        Fail("%s: %s", pszFile, PACKET_SigStateText(eState));
        return false;
    }
    // With a valid old block the covered bytes stop where that block begins, so the new one lands
    // on top of it and the package does not grow. Without one the whole file is covered.
    pst->ullSigned = eState == PACKET_SIG_VALID ? stOld.ullSignedLength : static_cast<std::uint64_t>(st.st_size);

    PACKET_HEAD_AREA_S stHead;
    if (!ReadHeadArea(pszFile, &stHead)) {
        return false;
    }
    std::uint32_t ulCount = stHead.CountWord();
    // The count is held to 1..PACKET_MAX_ENTRIES before the loop uses it to select slots, and the
    // file must at least contain the whole head area.
    if (pst->ullSigned < PACKET_PAYLOAD_OFFSET || ulCount == 0 || ulCount > PACKET_MAX_ENTRIES) {
        Fail("%s is not a package the device takes (head area or count %" PRIu32 ")", pszFile, ulCount);
        return false;
    }
    for (std::uint32_t i = 0; i < ulCount; ++i) {
        SUB_IMAGE_S stEntry;
        PACKET_DecodeEntry(stHead.EntryBytes(i), &stEntry);
        // Entries are measured against the signed length and not the file's size, so data may not
        // reach into an old signature. With 0x5000 signed bytes, offset 0x4000 may have length
        // 0x1000 but not 0x1001. The sum is made in 64 bits so that it cannot wrap; empty entries
        // are passed over whatever their offset.
        if (stEntry.FileLength != 0 &&
            static_cast<std::uint64_t>(stEntry.FileOffset) + stEntry.FileLength > pst->ullSigned) {
            Fail("%s: entry %" PRIu32 " runs past the end of the package", pszFile, i);
            return false;
        }
    }
    PACKET_HEAD_FIELDS_S stFields;
    HeadFields(stHead, &stFields);
    // CRC-32/MPEG-2 starts with all bits set and has no final inversion, so the register after the
    // last byte is the checksum itself and can be compared with the head's value directly.
    pst->ulCrc = 0xFFFFFFFFu;
    if (!CrcRange(pst->fd.get(), PACKET_PAYLOAD_OFFSET, pst->ullSigned, &pst->ulCrc)) {
        Fail("cannot read %s", pszFile);
        return false;
    }
    // Checked before signing because WriteSigBlock only preserves the register's value: a wrong
    // checksum would stay wrong under the new signature.
    if (pst->ulCrc != PACKET_CrcSumValue(stFields.szCrcSum)) {
        Fail("%s: payload checksum 0x%08" PRIX32 " differs from the head's crcSum; not signed", pszFile, pst->ulCrc);
        return false;
    }
    return true;
}

// What key aucKey signs of the package: the block's fields and the digest of the signed bytes.
bool SignedMessage(const char *pszFile, const SIGN_TARGET_S &stTarget, const PACKET_PUBKEY &aucKey,
                   PACKET_SIG_BLOCK_S *pstBlock, std::array<unsigned char, PACKET_SIG_MESSAGE_SIZE> *paucMsg)
{
    // The length and the key go into the block before the message is made from it, because the
    // message covers them too. aucSig is left for the caller, who does not have the signature
    // until this message is signed.
    pstBlock->ullSignedLength = stTarget.ullSigned;
    pstBlock->aucKey = aucKey;
    if (PACKET_SigMessage(stTarget.fd.get(), *pstBlock, paucMsg) != 0) {
        Fail("cannot read %s", pszFile);
        return false;
    }
    return true;
}

// The block after the signed bytes, its last four bytes keeping the head's crcSum right.
bool WriteSigBlock(const char *pszFile, const SIGN_TARGET_S &stTarget, const PACKET_SIG_BLOCK_S &stBlock)
{
    // Expects aucSig filled and checked by the caller. The target must be open for writing and
    // ulCrc must still describe the file, as the balance bytes are worked out from it without
    // reading the payload again.
    unsigned char aucBlock[PACKET_SIG_BLOCK_SIZE];
    PACKET_EncodeSigBlock(stBlock, aucBlock);
    // The last four bytes bring the checksum register back to the payload's own value.
    std::uint32_t ulBalance =
        PACKET_CrcUpdate(aucBlock, PACKET_SIG_BALANCE_OFFSET, stTarget.ulCrc) ^ CrcUnshift32(stTarget.ulCrc);
    // Let R be the register before these bytes and T the payload's value. Feeding a word W leaves
    // (R xor W) times x^32, so W = R xor T times x^-32 cancels R and leaves T. The register takes
    // its input from the top, hence the high byte first: 0x11223344 is stored as 11 22 33 44.
    for (int i = 0; i < 4; ++i) {
        aucBlock[PACKET_SIG_BALANCE_OFFSET + i] = static_cast<unsigned char>(ulBalance >> (24 - 8 * i));
    }
    int iFd = stTarget.fd.get();
    // The block is written where the signed bytes end, then the file is cut right behind it, so
    // nothing that followed stays. The sync comes last, so success is reported only after the
    // block and the new size were handed to the disk.
    if (!UPDATE_WriteAllAt(iFd, aucBlock, sizeof(aucBlock), static_cast<off_t>(stTarget.ullSigned)) ||
        ::ftruncate(iFd, static_cast<off_t>(stTarget.ullSigned + sizeof(aucBlock))) != 0 || ::fsync(iFd) != 0) {
        Fail("cannot write %s: %s", pszFile, std::strerror(errno));
        return false;
    }
    return true;
}

// Adds the message to the library's status, where 0 means that a key was loaded; *paucKey is to be
// used only after true.
bool LoadPubKey(const char *pszPub, PACKET_PUBKEY *paucKey)
{
    if (PACKET_LoadPublicKey(pszPub, paucKey) != 0) {
        Fail("%s holds no Ed25519 public key", pszPub);
        return false;
    }
    return true;
}

int Sign(const char *pszKey, const std::optional<std::string> &passSource, const char *pszFile)
{
    // A pkcs11: URI is shown without its query, which may hold the PIN.
    const std::string strShown = std::string(pszKey).substr(0, std::string(pszKey).find('?'));
    std::string strWhy;
    // The key is opened before the package, so a wrong pass-phrase, PIN or module is reported
    // without the package being opened.
    std::unique_ptr<FWPKG_Signer> signer = FWPKG_OpenSigner(pszKey, passSource, &strWhy);
    if (!signer) {
        Fail("%s", strWhy.c_str());
        return EXIT_ERROR;
    }
    SIGN_TARGET_S stTarget;
    PACKET_SIG_BLOCK_S stBlock;
    std::array<unsigned char, PACKET_SIG_MESSAGE_SIZE> aucMsg{};
    // The package is checked and the message made with the signer's own public key, which thereby
    // becomes part of what is signed. The || keeps SignedMessage from running on a target that was
    // refused.
    if (!OpenSignTarget(pszFile, true, &stTarget) ||
        !SignedMessage(pszFile, stTarget, signer->PublicKey(), &stBlock, &aucMsg)) {
        return EXIT_ERROR;
    }
    // The signature goes straight into the block beside the length and key it belongs to. What is
    // signed is the short message with the digest, not the file's bytes.
    if (!signer->Sign(aucMsg.data(), aucMsg.size(), &stBlock.aucSig, &strWhy)) {
        Fail("cannot sign %s: %s", pszFile, strWhy.c_str());
        return EXIT_ERROR;
    }
    // A token's public key object that is not the private key's own half makes a block no
    // recorder takes: it is caught here, before the package is touched.
    if (!FWPKG_VerifySignature(stBlock.aucKey, aucMsg.data(), aucMsg.size(), stBlock.aucSig)) {
        Fail("cannot sign %s: the signature %s made does not verify with its public key; nothing written", pszFile,
             strShown.c_str());
        return EXIT_ERROR;
    }
    // The first change to the package happens here; each return above leaves the file as it was.
    if (!WriteSigBlock(pszFile, stTarget, stBlock)) {
        return EXIT_ERROR;
    }
    std::printf("signed %s with %s: key fingerprint %s, %" PRIu64 " bytes signed\n", pszFile, strShown.c_str(),
                PACKET_KeyFingerprint(stBlock.aucKey).c_str(), stBlock.ullSignedLength);
    return EXIT_OK;
}

// A signature file: 64 bytes, or 128 hex digits with any white space around and between them.
bool ReadSignatureFile(const char *pszSig, FWPKG_SIGNATURE *paucSig)
{
    // Takes the text in first and works out its form afterwards. The inner scope closes the file
    // as soon as it is read.
    std::string strText;
    {
        UniqueFd fd(::open(pszSig, O_RDONLY | O_CLOEXEC));
        if (!fd) {
            Fail("cannot open %s: %s", pszSig, std::strerror(errno));
            return false;
        }
        char ac[4096];
        ssize_t lRead = 0;
        // Gathers no more than about 64 KiB, so a large file named by mistake is not read whole.
        // The read stands before the size test, which leaves lRead with the last result, and the
        // check below can tell an error from the end.
        while ((lRead = ::read(fd.get(), ac, sizeof(ac))) > 0 && strText.size() < 65536) {
            strText.append(ac, static_cast<std::size_t>(lRead));
        }
        if (lRead < 0) {
            Fail("cannot read %s: %s", pszSig, std::strerror(errno));
            return false;
        }
    }
    // The size alone marks the raw form, and it is tested before any look at the characters, since
    // raw bytes may well happen to be digits or blanks.
    if (strText.size() == paucSig->size()) {
        std::memcpy(paucSig->data(), strText.data(), paucSig->size());
        return true;
    }
    std::string strHex;
    // Collects the digits and skips white space, so a signature broken over lines is accepted. The
    // casts are needed because the character tests are undefined for negative values, which a
    // plain char can have.
    for (char c : strText) {
        if (std::isxdigit(static_cast<unsigned char>(c)) != 0) {
            strHex += c;
        } else if (std::isspace(static_cast<unsigned char>(c)) == 0) {
            // A foreign character empties the text, so the length test below fails and one message
            // serves for a wrong character and a wrong length.
            strHex.clear();
            break;
        }
    }
    if (strHex.size() != 2 * paucSig->size()) {
        Fail("%s holds no Ed25519 signature (64 bytes, or 128 hex digits)", pszSig);
        return false;
    }
    // Digits 2i and 2i+1 make byte i, the high half first: "a0" gives 0xA0. stoul cannot throw
    // here, as the text holds hex digits only and its length has been checked.
    for (std::size_t i = 0; i < paucSig->size(); ++i) {
        (*paucSig)[i] = static_cast<unsigned char>(std::stoul(strHex.substr(2 * i, 2), nullptr, 16));
    }
    return true;
}

int SignWithSignature(const char *pszSig, const char *pszPub, const char *pszFile)
{
    PACKET_PUBKEY aucKey{};
    FWPKG_SIGNATURE aucSig{};
    // Both small inputs are read before the package is opened, so a wrong key or signature file
    // costs no pass over the payload.
    if (!LoadPubKey(pszPub, &aucKey) || !ReadSignatureFile(pszSig, &aucSig)) {
        return EXIT_ERROR;
    }
    SIGN_TARGET_S stTarget;
    PACKET_SIG_BLOCK_S stBlock;
    std::array<unsigned char, PACKET_SIG_MESSAGE_SIZE> aucMsg{};
    // The message is made anew from the package as it is now. If a byte of it changed after digest
    // was run, the message differs and the signature below does not verify.
    if (!OpenSignTarget(pszFile, true, &stTarget) || !SignedMessage(pszFile, stTarget, aucKey, &stBlock, &aucMsg)) {
        return EXIT_ERROR;
    }
    // Checked with the key from --pubkey before anything is written, so a signature by another key
    // or for another package leaves this one untouched.
    if (!FWPKG_VerifySignature(aucKey, aucMsg.data(), aucMsg.size(), aucSig)) {
        Fail("%s is not a signature by %s (fingerprint %s) of %s as it is now (fwpkg digest --pubkey %s %s prints "
             "what is to be signed); nothing written",
             pszSig, pszPub, PACKET_KeyFingerprint(aucKey).c_str(), pszFile, pszPub, pszFile);
        return EXIT_ERROR;
    }
    // SignedMessage has set the length and key; with the signature the block is complete and can
    // be encoded.
    stBlock.aucSig = aucSig;
    if (!WriteSigBlock(pszFile, stTarget, stBlock)) {
        return EXIT_ERROR;
    }
    std::printf("signed %s with the signature in %s: key fingerprint %s, %" PRIu64 " bytes signed\n", pszFile, pszSig,
                PACKET_KeyFingerprint(stBlock.aucKey).c_str(), stBlock.ullSignedLength);
    return EXIT_OK;
}

// Goes through the same two steps as signing, so the bytes it prints are those that
// SignWithSignature later rebuilds and checks. The package is refused here for the same reasons as
// there.
int Digest(const char *pszPub, const char *pszOut, const char *pszFile)
{
    PACKET_PUBKEY aucKey{};
    if (!LoadPubKey(pszPub, &aucKey)) {
        return EXIT_ERROR;
    }
    SIGN_TARGET_S stTarget;
    PACKET_SIG_BLOCK_S stBlock;
    std::array<unsigned char, PACKET_SIG_MESSAGE_SIZE> aucMsg{};
    if (!OpenSignTarget(pszFile, false, &stTarget) || !SignedMessage(pszFile, stTarget, aucKey, &stBlock, &aucMsg)) {
        return EXIT_ERROR;
    }
    // On standard output the message is printed as hex, which a terminal or a pipe carries
    // unharmed; a named file gets the raw bytes.
    if (pszOut == nullptr) {
        std::printf("%s\n", Hex(aucMsg.data(), aucMsg.size()).c_str());
        return EXIT_OK;
    }
    UniqueFd out(::open(pszOut, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    // A write error may show only at close, so its result is checked too. release() hands the
    // descriptor over, otherwise out would close it again at the end of the function.
    if (!out || !UPDATE_WriteAllAt(out.get(), aucMsg.data(), aucMsg.size(), 0) || ::fsync(out.get()) != 0 ||
        ::close(out.release()) != 0) {
        Fail("cannot write %s: %s", pszOut, std::strerror(errno));
        return EXIT_ERROR;
    }
    std::printf("wrote %s: %zu bytes for key fingerprint %s to sign with Ed25519 (%s, %" PRIu64 " bytes signed)\n",
                pszOut, aucMsg.size(), PACKET_KeyFingerprint(aucKey).c_str(), pszFile, stBlock.ullSignedLength);
    return EXIT_OK;
}

int List(const char *pszFile, int iFamily, bool bAll, bool bJson)
{
    // iFamily has to be a family with a layout, since the result of the lookup is used directly;
    // main passes the build's default or a number that FWPKG_ParseFamily accepted.
    const FLASH_LAYOUT_S &stLayout = *FLASH_FindLayout(iFamily);
    FwJson root = FwJson::Object();
    root.Add("format", FwJson::Str("fwpkg-list/1"));
    // Without a package the family alone is described: the null directory and count 0 stand for
    // "no entries". The JSON keeps the same format name but has no package fields.
    if (pszFile == nullptr) {
        if (!bJson) {
            std::fputs(FWPKG_DescribeFamily(iFamily, nullptr, 0).c_str(), stdout);
            return EXIT_OK;
        }
        root.Add("family", FwJson::Int(iFamily));
        root.Add("flash", FwJson::Str(stLayout.ulFlashType == FLASH_TYPE_NOR ? "NOR" : "NAND"));
        root.Add("update_mask", FwJson::Int(stLayout.ulUpdateMask));
        root.Add("components", FWPKG_FamilyJson(iFamily, nullptr, 0));
        std::printf("%s\n", root.Text().c_str());
        return EXIT_OK;
    }
    PACKET_HEAD_AREA_S st;
    if (!ReadHeadArea(pszFile, &st)) {
        return EXIT_ERROR;
    }
    // ReadHeadArea accepts a short file, but without a count word there is no directory to show.
    if (!st.HasCount()) {
        Fail("%s: the file ends before the directory (%zu bytes)", pszFile, st.ulRead);
        return EXIT_ERROR;
    }
    struct stat stFile {};
    ::stat(pszFile, &stFile);
    PACKET_HEAD_FIELDS_S stFields;
    HeadFields(st, &stFields);
    std::string strText = "inner: " + std::string(stFields.szInnerVersion) + "\nunnamed: " + stFields.szUnnamed +
                          "\npub: " + stFields.szPubVersion + "\n";
    // The value that the checksum is compared with, taken from the text of field 4. The count of
    // fields below tells a head without that field from one whose field holds odd text, which the
    // value alone would not show.
    const std::uint32_t ulExpected = PACKET_CrcSumValue(stFields.szCrcSum);
    char szCrc[16];
    std::snprintf(szCrc, sizeof(szCrc), "0x%08" PRIX32, ulExpected);
    // The value the device compares, in hex as verify shows checksums; the head's own text beside it.
    strText += std::string("crcSum: ") + szCrc +
               (stFields.iFieldCount >= 4 ? " (head text \"" + std::string(stFields.szCrcSum) + "\")"
                                          : std::string(" (no crcSum field)")) +
               "\n";
    root.Add("file", FwJson::Str(pszFile));
    root.Add("size", FwJson::Int(static_cast<std::int64_t>(stFile.st_size)));
    root.Add("inner", FwJson::Str(stFields.szInnerVersion));
    root.Add("unnamed", FwJson::Str(stFields.szUnnamed));
    root.Add("pub", FwJson::Str(stFields.szPubVersion));
    root.Add("crc_sum", FwJson::Int(ulExpected));
    root.Add("crc_sum_text", stFields.iFieldCount >= 4 ? FwJson::Str(stFields.szCrcSum) : FwJson::Null());

    // One byte more than the list, so a list that fills its area still ends in a NUL and the view
    // stops there.
    char szCompat[PACKET_COMPAT_LIST_SIZE + 1] = {};
    std::memcpy(szCompat, st.CompatList(), PACKET_COMPAT_LIST_SIZE);
    std::string_view list(szCompat);
    FwJson compat = FwJson::Array();
    if (list.empty()) {
        strText += "compat: (none: no recorder takes this package)\n";
    }
    // Splits at '$' and keeps empty names: "A$$B" gives "A", an empty name and "B", and a '$' at
    // the end gives one more empty name. The condition only keeps an empty list out; the loop is
    // left by the break after the last name.
    for (std::size_t ulStart = 0; !list.empty();) {
        std::size_t ulSep = list.find('$', ulStart);
        std::string_view name = list.substr(ulStart, ulSep == std::string_view::npos ? ulSep : ulSep - ulStart);
        strText += "compat: " + std::string(name) + "\n";
        compat.Push(FwJson::Str(name));
        if (ulSep == std::string_view::npos) {
            break;
        }
        ulStart = ulSep + 1;
    }
    root.Add("compat", compat);

    // Shown as it stands in the file, even when it is out of range. The verdict on it waits until
    // after the output, so a faulty package can still be looked at.
    std::uint32_t ulCount = st.CountWord();
    strText += "count: " + std::to_string(ulCount) + "\n";
    root.Add("count", FwJson::Int(ulCount));
    // Keeps the loop inside the directory: a count word of 40 still shows 14 slots.
    std::uint32_t ulShown = ulCount < PACKET_MAX_ENTRIES ? ulCount : PACKET_MAX_ENTRIES;
    std::array<SUB_IMAGE_S, PACKET_MAX_ENTRIES> astDir{};
    FwJson entries = FwJson::Array();
    std::string strEmpty;
    for (std::uint32_t i = 0; i < ulShown; ++i) {
        // Decoded into the array even when the entry is not listed, because the component tables
        // further down read the same slots.
        SUB_IMAGE_S &stEntry = astDir[i];
        PACKET_DecodeEntry(st.EntryBytes(i), &stEntry);
        // Without --all the empty slots shrink to one line with their numbers. The JSON leaves
        // them out as well, so a consumer should go by "index" and not by the position in the
        // array.
        if (stEntry.FileLength == 0 && !bAll) {
            strEmpty += " " + std::to_string(i);
            continue;
        }
        char szLine[400];
        std::snprintf(
            szLine, sizeof(szLine), "entry %" PRIu32 ": length %s offset 0x%" PRIx32 " flash 0x%08" PRIX32 " name %s\n",
            i, FWPKG_Bytes(stEntry.FileLength).c_str(), stEntry.FileOffset, stEntry.FlashOffset, stEntry.FileName);
        strText += szLine;
        entries.Push(FwJson::Object()
                         .Add("index", FwJson::Int(i))
                         .Add("name", FwJson::Str(stEntry.FileName))
                         .Add("length", FwJson::Int(stEntry.FileLength))
                         .Add("offset", FwJson::Int(stEntry.FileOffset))
                         .Add("flash_offset", FwJson::Int(stEntry.FlashOffset)));
    }
    if (!strEmpty.empty()) {
        strText += "empty entries:" + strEmpty + " (--all lists them)\n";
    }
    root.Add("entries", entries);
    std::string strSig;
    // Whether the signature can be read does not decide the listing: if the file cannot be opened
    // again here, the field is null and the text has no signature line.
    if (UniqueFd fd{::open(pszFile, O_RDONLY | O_CLOEXEC)}) {
        root.Add("signature", SignatureJson(fd.get(), &strSig));
    } else {
        root.Add("signature", FwJson::Null());
    }
    strText += strSig;
    FWPKG_EXTENT_S stExtent;
    // Nothing has been printed so far, so a failure here leaves standard output empty instead of
    // half a listing.
    if (!FWPKG_ReadExtent(pszFile, &stExtent)) {
        Fail("cannot read %s", pszFile);
        return EXIT_ERROR;
    }
    if (stExtent.Truncated()) {
        strText += FWPKG_TruncationText(stExtent) + "\n";
    }
    // Gets the capped number of slots and not the raw count, since astDir holds no more.
    strText += FWPKG_DescribeFamily(iFamily, astDir.data(), ulShown);
    root.Add("family", FwJson::Int(iFamily));
    root.Add("flash", FwJson::Str(stLayout.ulFlashType == FLASH_TYPE_NOR ? "NOR" : "NAND"));
    root.Add("update_mask", FwJson::Int(stLayout.ulUpdateMask));
    root.Add("components", FWPKG_FamilyJson(iFamily, astDir.data(), ulShown));
    root.Add("truncated", FWPKG_TruncationJson(stExtent));
    // Text and JSON were built side by side from the same values, and one of them is printed. The
    // joined string is a temporary that lives until fputs returns, so its c_str() stays valid for
    // the call.
    std::fputs(bJson ? (root.Text() + "\n").c_str() : strText.c_str(), stdout);
    // A count outside the range outranks a cut file: the result is EXIT_ERROR even where the
    // extent says truncated.
    if (ulCount == 0 || ulCount > PACKET_MAX_ENTRIES) {
        Fail("%s: count %" PRIu32 " is outside 1..%u; the device refuses this package", pszFile, ulCount,
             static_cast<unsigned>(PACKET_MAX_ENTRIES));
        return EXIT_ERROR;
    }
    return stExtent.Truncated() ? EXIT_TRUNCATED : EXIT_OK;
}

// Draws the family's chip alone or with a package on it. Unlike List it refuses a count outside
// the range before any output.
int Map(const char *pszFile, int iFamily, bool bJson)
{
    std::array<SUB_IMAGE_S, PACKET_MAX_ENTRIES> astDir{};
    std::uint32_t ulShown = 0;
    if (pszFile != nullptr) {
        PACKET_HEAD_AREA_S st;
        if (!ReadHeadArea(pszFile, &st)) {
            return EXIT_ERROR;
        }
        // A file too short to have a count word is treated as count 0, and so meets the same
        // refusal.
        std::uint32_t ulCount = st.HasCount() ? st.CountWord() : 0;
        if (ulCount == 0 || ulCount > PACKET_MAX_ENTRIES) {
            Fail("%s: count %" PRIu32 " is outside 1..%u; the device refuses this package", pszFile, ulCount,
                 static_cast<unsigned>(PACKET_MAX_ENTRIES));
            return EXIT_ERROR;
        }
        ulShown = ulCount;
        for (std::uint32_t i = 0; i < ulShown; ++i) {
            PACKET_DecodeEntry(st.EntryBytes(i), &astDir[i]);
        }
    }
    // A null directory tells the drawing functions that there is no package, which differs from a
    // package whose entries are all empty.
    const SUB_IMAGE_S *pstDir = pszFile != nullptr ? astDir.data() : nullptr;
    // Stays at its defaults when no package is given. Its size and end are both 0 then, so
    // Truncated() is false: the JSON gets null and the exit status is 0.
    FWPKG_EXTENT_S stExtent;
    if (pszFile != nullptr && !FWPKG_ReadExtent(pszFile, &stExtent)) {
        Fail("cannot read %s", pszFile);
        return EXIT_ERROR;
    }
    if (bJson) {
        FwJson root = FWPKG_MapJson(iFamily, pszFile, pstDir, ulShown);
        root.Add("truncated", FWPKG_TruncationJson(stExtent));
        std::printf("%s\n", root.Text().c_str());
    } else {
        std::fputs(FWPKG_MapText(iFamily, pszFile, pstDir, ulShown).c_str(), stdout);
        if (stExtent.Truncated()) {
            std::printf("%s\n", FWPKG_TruncationText(stExtent).c_str());
        }
    }
    return stExtent.Truncated() ? EXIT_TRUNCATED : EXIT_OK;
}

// Reports on the checksum first and, if keys were asked for, on the signature. A wrong checksum
// does not stop the signature check, so one run tells both. Of the statuses, EXIT_ERROR returns at
// once, and EXIT_TRUNCATED is not replaced by a mismatch.
int Verify(const char *pszFile, const std::vector<std::string> &vecPubKeys, const char *pszKeyDir)
{
    std::vector<FWPKG_KEY_S> vecKeys;
    std::string strWhy;
    // Keys come first, so an error in the key options is reported before a large payload is read.
    if (!FWPKG_LoadKeys(vecPubKeys, pszKeyDir, &vecKeys, &strWhy)) {
        Fail("verify: %s", strWhy.c_str());
        return EXIT_ERROR;
    }
    PACKET_HEAD_AREA_S st;
    if (!ReadHeadArea(pszFile, &st)) {
        return EXIT_ERROR;
    }
    PACKET_HEAD_FIELDS_S stFields;
    HeadFields(st, &stFields);
    std::uint32_t ulExpected = PACKET_CrcSumValue(stFields.szCrcSum);
    FWPKG_EXTENT_S stExtent;
    UniqueFd fd(::open(pszFile, O_RDONLY | O_CLOEXEC));
    if (!fd || !FWPKG_ReadExtent(pszFile, &stExtent)) {
        Fail("cannot read %s", pszFile);
        return EXIT_ERROR;
    }
    std::uint32_t ulCrc = 0;
    std::uint64_t ullAtStart = 0;
    std::uint64_t ullAtEnd = 0;
    // A few readers side by side: one processor copying from the page cache is the bound.
    const unsigned uiReaders = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
    // hardware_concurrency() may answer 0 for "unknown", which the clamp turns into one reader; 16
    // processors give four. The two sizes come back for the message about a file that changed
    // during the read.
    int iCount = PACKET_CountCrcReadParallel(fd.get(), uiReaders, &ulCrc, &ullAtStart, &ullAtEnd);
    // Tested ahead of the general failure so that a file still being copied gets a message of its
    // own instead of a plain read error.
    if (iCount == PACKET_CRC_CHANGED) {
        Fail("%s changed while it was read: %" PRIu64 " bytes at the start, %" PRIu64 " at the end", pszFile,
             ullAtStart, ullAtEnd);
        return EXIT_ERROR;
    }
    if (iCount != 0) {
        Fail("cannot read %s", pszFile);
        return EXIT_ERROR;
    }
    int iExit = EXIT_OK;
    if (stExtent.Truncated()) {
        std::printf("%s\n", FWPKG_TruncationText(stExtent).c_str());
    }
    if (ulCrc == ulExpected) {
        std::printf("checksum ok: 0x%08" PRIX32 " (%" PRIu32 ")\n", ulCrc, ulCrc);
    } else {
        std::printf("checksum mismatch: head 0x%08" PRIX32 " (%" PRIu32 "), payload 0x%08" PRIX32 " (%" PRIu32 ")\n",
                    ulExpected, ulExpected, ulCrc, ulCrc);
        iExit = EXIT_MISMATCH;
    }
    // Set after the comparison, so it replaces a mismatch. The checksum line is printed all the
    // same.
    if (stExtent.Truncated()) {
        iExit = EXIT_TRUNCATED;
    }
    // Neither kind of key option was given, so the signature is not looked at and the checksum and
    // extent alone decide.
    if (vecPubKeys.empty() && pszKeyDir == nullptr) {
        return iExit;
    }
    // A key source that gave no key leaves the result as it stands. A file without a usable key
    // still has its row in vecKeys, so such a row does not lead here but on to the signature
    // check.
    if (vecKeys.empty()) {
        std::printf("signature not required: %s holds no key\n", pszKeyDir);
        return iExit;
    }
    // The two vectors grow together, so position n in vecTrusted belongs to vecOf[n]. The index
    // that comes back counts usable keys only: if the first file held no key, index 0 names the
    // second file.
    std::vector<PACKET_PUBKEY> vecTrusted;
    std::vector<const FWPKG_KEY_S *> vecOf;
    for (const auto &stKey : vecKeys) {
        if (stKey.bUsable) {
            vecTrusted.push_back(stKey.aucKey);
            vecOf.push_back(&stKey);
        } else {
            std::printf("key %s: no Ed25519 public key in the file: it trusts nothing\n", stKey.strPath.c_str());
        }
    }
    std::size_t ulKey = 0;
    PACKET_SIG_STATE_E eState = PACKET_VerifyPackage(fd.get(), vecTrusted, &ulKey);
    if (eState == PACKET_SIG_VALID) {
        std::printf("signature ok: key %s fingerprint %s\n", vecOf[ulKey]->strName.c_str(),
                    PACKET_KeyFingerprint(vecOf[ulKey]->aucKey).c_str());
    } else if (eState == PACKET_SIG_UNREADABLE) {
        Fail("cannot read %s", pszFile);
        return EXIT_ERROR;
    } else {
        PACKET_SIG_BLOCK_S stBlock;
        std::string strSigner;
        // For an unknown key the block is read once more to show whose signature it is, which
        // helps to find a missing or outdated public key. The other refusals name no signer.
        if (eState == PACKET_SIG_UNKNOWN_KEY && PACKET_ReadSigBlock(fd.get(), &stBlock) == PACKET_SIG_VALID) {
            strSigner = " (signer's fingerprint " + PACKET_KeyFingerprint(stBlock.aucKey) + ")";
        }
        std::printf("signature refused: %s%s\n", PACKET_SigStateText(eState), strSigner.c_str());
        // A refused signature counts as a mismatch, but a cut package keeps its own status, since
        // the missing end may be the very reason for the refusal.
        iExit = iExit == EXIT_TRUNCATED ? iExit : EXIT_MISMATCH;
    }
    return iExit;
}

// Checks the index twice: as a number, then against the package's own count. OUT is not touched
// until both have passed.
int Extract(const char *pszFile, const char *pszIndex, const char *pszOut)
{
    auto index = ParseNumber(pszIndex);
    if (!index) {
        Fail("extract: INDEX %s is not a number", pszIndex);
        return EXIT_ERROR;
    }
    PACKET_HEAD_AREA_S st;
    if (!ReadHeadArea(pszFile, &st)) {
        return EXIT_ERROR;
    }
    std::uint32_t ulCount = st.HasCount() ? st.CountWord() : 0;
    if (ulCount == 0 || ulCount > PACKET_MAX_ENTRIES) {
        Fail("%s: count %" PRIu32 " is outside 1..%u", pszFile, ulCount, static_cast<unsigned>(PACKET_MAX_ENTRIES));
        return EXIT_ERROR;
    }
    // A slot at or beyond the count is not part of the package even if it holds bytes: with count
    // 3 the valid indices are 0 to 2.
    if (*index >= ulCount) {
        Fail("%s: entry %" PRIu32 " is beyond the directory (count %" PRIu32 ")", pszFile, *index, ulCount);
        return EXIT_ERROR;
    }
    SUB_IMAGE_S stEntry;
    PACKET_DecodeEntry(st.EntryBytes(*index), &stEntry);
    if (PACKET_UnpackInto(pszFile, stEntry.FileOffset, stEntry.FileLength, pszOut) != 0) {
        Fail("cannot extract entry %" PRIu32 " of %s to %s", *index, pszFile, pszOut);
        return EXIT_ERROR;
    }
    struct stat stOut {};
    ::stat(pszOut, &stOut);
    // Compares the size on disk with the entry's length, because a package cut inside this entry
    // yields a shorter file. The short OUT is left in place, and the message says how much of it
    // there is.
    if (static_cast<std::uint64_t>(stOut.st_size) != stEntry.FileLength) {
        Fail("entry %" PRIu32 ": the package ends early, %s has %lld of %" PRIu32 " bytes", *index, pszOut,
             static_cast<long long>(stOut.st_size), stEntry.FileLength);
        return EXIT_ERROR;
    }
    std::printf("wrote %s: entry %" PRIu32 ", %s\n", pszOut, *index, FWPKG_Bytes(stEntry.FileLength).c_str());
    return EXIT_OK;
}

} // namespace

namespace {

// The options of list, map, verify, extract, keygen and sign (check has its own).
struct ARGS_S {
    int iFamily = UPDATE_BOARD_FAMILY;
    bool bAll = false;
    bool bJson = false;
    // Empty means not given, which is also how main tells the two forms of sign apart.
    std::string strKey;
    // Grows with each --pubkey. Verify takes any number, while main holds keygen, digest and sign
    // --signature to exactly one.
    std::vector<std::string> vecPubKeys;
    std::optional<std::string> keyDir;
    std::optional<std::string> keyPass;
    std::optional<std::string> signature;
    std::optional<std::string> output;
    std::vector<std::string> vecOperands;
};

// One callback serves all the commands of main's table. It does not ask which command is running:
// an option missing from that command's table is refused by the parser before it gets here.
int ParseArgs(const char *pszCmd, int argc, char *argv[], const char *pszShort, const option *pstLong, ARGS_S *pst)
{
    return FWPKG_ParseCommandLine(pszCmd, argc, argv, pszShort, pstLong, &pst->vecOperands,
                                  [&](std::string_view opt, const char *pszVal) {
                                      std::string strWhy;
                                      if (opt == "--family" && !FWPKG_ParseFamily(pszVal, &pst->iFamily, &strWhy)) {
                                          Fail("%s", strWhy.c_str());
                                          return false;
                                      }
                                      // Each of these options fills one field, so a second use is
                                      // an error rather than a silent change of, say, the key
                                      // directory. The field's own has_value() is the record that
                                      // it was given before.
                                      for (auto [pszOpt, pValue] : {std::pair{"--key-dir", &pst->keyDir},
                                                                    {"--key-pass", &pst->keyPass},
                                                                    {"--signature", &pst->signature},
                                                                    {"--output", &pst->output}}) {
                                          if (opt == pszOpt && pValue->has_value()) {
                                              Fail("%s: %s is given twice", pszCmd, pszOpt);
                                              return false;
                                          }
                                          if (opt == pszOpt) {
                                              *pValue = pszVal;
                                          }
                                      }
                                      if (opt == "--key" && !pst->strKey.empty()) {
                                          Fail("%s: --key is given twice", pszCmd);
                                          return false;
                                      }
                                      // Runs for every option, so the old value is or-ed in; plain
                                      // assignment would clear --all again at the next option.
                                      pst->bAll = pst->bAll || opt == "--all";
                                      pst->bJson = pst->bJson || opt == "--json";
                                      if (opt == "--key") {
                                          pst->strKey = pszVal;
                                      } else if (opt == "--pubkey") {
                                          pst->vecPubKeys.emplace_back(pszVal);
                                      }
                                      return true;
                                  });
}

// --help and --version of every command, and the end of the table.
#define FWPKG_COMMON_OPTIONS                                                                                           \
    {"help", no_argument, nullptr, 'h'}, {"version", no_argument, nullptr, 'V'},                                       \
    {                                                                                                                  \
        nullptr, 0, nullptr, 0                                                                                         \
    }

const option g_astListOptions[] = {{"family", required_argument, nullptr, 0},
                                   {"all", no_argument, nullptr, 0},
                                   {"json", no_argument, nullptr, 0},
                                   FWPKG_COMMON_OPTIONS};
const option g_astMapOptions[] = {
    {"family", required_argument, nullptr, 0}, {"json", no_argument, nullptr, 0}, FWPKG_COMMON_OPTIONS};
const option g_astVerifyOptions[] = {
    {"pubkey", required_argument, nullptr, 0}, {"key-dir", required_argument, nullptr, 0}, FWPKG_COMMON_OPTIONS};
// The table of keygen, where --key and --pubkey name files to be written; under sign the same
// words name existing ones.
const option g_astKeyOptions[] = {{"key", required_argument, nullptr, 0},
                                  {"pubkey", required_argument, nullptr, 0},
                                  {"key-pass", required_argument, nullptr, 0},
                                  FWPKG_COMMON_OPTIONS};
const option g_astSignOptions[] = {{"key", required_argument, nullptr, 0},
                                   {"key-pass", required_argument, nullptr, 0},
                                   {"signature", required_argument, nullptr, 0},
                                   {"pubkey", required_argument, nullptr, 0},
                                   FWPKG_COMMON_OPTIONS};
// The 'o' only gives the name behind the letter; -o is recognised because the command's row in
// main also passes "o:" as short options.
const option g_astDigestOptions[] = {
    {"pubkey", required_argument, nullptr, 0}, {"output", required_argument, nullptr, 'o'}, FWPKG_COMMON_OPTIONS};
// For extract, which takes operands only; --help and --version work there as elsewhere.
const option g_astPlainOptions[] = {FWPKG_COMMON_OPTIONS};

// The operand count a command takes: its operands or a complaint.
bool Operands(const char *pszCmd, const ARGS_S &st, std::size_t ulMin, std::size_t ulMax, const char *pszWhat)
{
    // Both limits are included: 0 and 1 make PACKAGE optional, equal limits ask for an exact
    // number. The check must come before operands are used, since a missing one is a null pointer.
    if (st.vecOperands.size() < ulMin || st.vecOperands.size() > ulMax) {
        Fail("%s: wrong number of arguments: expected %s, got %zu (see fwpkg %s --help)", pszCmd, pszWhat,
             st.vecOperands.size(), pszCmd);
        return false;
    }
    return true;
}

} // namespace

// Picks the command and turns its result into the exit status. create, check and diff parse their
// own command lines; the others share one table of options and one ARGS_S, and the rules on which
// options go together are checked here before the command's function is called.
int main(int argc, char *argv[])
{
    // The files checked here are the user's, which another process may cut meanwhile: read, not mapped.
    PACKET_SetCrcByRead(true);
    // Without a command the usage is an error message, sent to standard error with status 2; when
    // asked for, it goes to standard output with status 0 and can be piped.
    if (argc < 2) {
        std::fputs(USAGE, stderr);
        return EXIT_ERROR;
    }
    std::string_view cmd = argv[1];
    if (cmd == "--help" || cmd == "-h" || cmd == "help") {
        std::fputs(USAGE, stdout);
        return EXIT_OK;
    }
    if (cmd == "--version" || cmd == "-V") {
        std::printf("fwpkg %s\n", FWPKG_VERSION);
        return EXIT_OK;
    }
    if (cmd == "create") {
        // Drops the program's name, so the command word takes the place of argv[0] and the parser
        // starts with the word behind it.
        return Create(argc - 1, argv + 1);
    }
    if (cmd == "check") {
        return FWPKG_Check(argc - 1, argv + 1);
    }
    if (cmd == "diff") {
        return FWPKG_Diff(argc - 1, argv + 1);
    }
    // Ties a command word to its options. pszShort defaults to empty; a command with a short
    // option besides -h and -V has to name it here.
    struct TABLE_S {
        const char *pszCmd;
        const option *pstOptions;
        const char *pszShort = "";
    };
    constexpr TABLE_S astTable[] = {{"list", g_astListOptions},          {"map", g_astMapOptions},
                                    {"verify", g_astVerifyOptions},      {"extract", g_astPlainOptions},
                                    {"keygen", g_astKeyOptions},         {"sign", g_astSignOptions},
                                    {"digest", g_astDigestOptions, "o:"}};
    const TABLE_S *pstCmd = nullptr;
    // Keeps the pointer it has unless the word matches, so an unknown word leaves null, which is
    // the test below. The rows live until main returns, so the pointer stays good.
    for (const auto &st : astTable) {
        pstCmd = cmd == st.pszCmd ? &st : pstCmd;
    }
    if (pstCmd == nullptr) {
        Fail("unknown command %s (see fwpkg --help)", argv[1]);
        return EXIT_ERROR;
    }
    const char *pszCmd = pstCmd->pszCmd;
    ARGS_S st;
    // Anything but FWPKG_PARSE_GO is already an exit status: 0 after --help or --version, 2 after
    // a message.
    if (int iParse = ParseArgs(pszCmd, argc - 1, argv + 1, pstCmd->pszShort, pstCmd->pstOptions, &st);
        iParse != FWPKG_PARSE_GO) {
        return iParse;
    }
    // Gives null for an operand that is absent, which List and Map read as "no package". The text
    // belongs to st and outlives the call it is passed to.
    auto operand = [&](std::size_t i) { return i < st.vecOperands.size() ? st.vecOperands[i].c_str() : nullptr; };
    if (cmd == "list") {
        return Operands(pszCmd, st, 0, 1, "[PACKAGE]") ? List(operand(0), st.iFamily, st.bAll, st.bJson) : EXIT_ERROR;
    }
    if (cmd == "map") {
        return Operands(pszCmd, st, 0, 1, "[PACKAGE]") ? Map(operand(0), st.iFamily, st.bJson) : EXIT_ERROR;
    }
    if (cmd == "verify") {
        // A null key directory stands for "not given" and is part of how Verify decides whether to
        // check the signature at all.
        return Operands(pszCmd, st, 1, 1, "PACKAGE")
                   ? Verify(operand(0), st.vecPubKeys, st.keyDir ? st.keyDir->c_str() : nullptr)
                   : EXIT_ERROR;
    }
    if (cmd == "extract") {
        return Operands(pszCmd, st, 3, 3, "PACKAGE INDEX OUT") ? Extract(operand(0), operand(1), operand(2))
                                                               : EXIT_ERROR;
    }
    if (cmd == "keygen") {
        if (!Operands(pszCmd, st, 0, 0, "no argument besides --key KEY --pubkey PUB")) {
            return EXIT_ERROR;
        }
        // Exactly one --pubkey, because it names the file for the new public key; a second one
        // would otherwise be ignored.
        if (st.strKey.empty() || st.vecPubKeys.size() != 1) {
            Fail("keygen: needs --key KEY and one --pubkey PUB (see fwpkg keygen --help)");
            return EXIT_ERROR;
        }
        return Keygen(st.strKey.c_str(), st.vecPubKeys[0].c_str(), st.keyPass);
    }
    // Only digest and sign get this far, and both take the package as their one operand.
    if (!Operands(pszCmd, st, 1, 1, "PACKAGE")) {
        return EXIT_ERROR;
    }
    if (cmd == "digest") {
        if (st.vecPubKeys.size() != 1) {
            Fail("digest: needs one --pubkey PUB, the signer's public key (see fwpkg digest --help)");
            return EXIT_ERROR;
        }
        return Digest(st.vecPubKeys[0].c_str(), st.output ? st.output->c_str() : nullptr, operand(0));
    }
    // The presence of --signature selects the form of sign. That form needs no private key, so
    // --key or --key-pass beside it is refused instead of ignored, and the public key to check
    // against is required.
    if (st.signature) {
        if (!st.strKey.empty() || st.keyPass || st.vecPubKeys.size() != 1) {
            Fail("sign: --signature SIG takes one --pubkey PUB and no --key or --key-pass (see fwpkg sign --help)");
            return EXIT_ERROR;
        }
        return SignWithSignature(st.signature->c_str(), st.vecPubKeys[0].c_str(), operand(0));
    }
    // In this form the public key comes from the signer itself, so a --pubkey on the line is
    // refused rather than left unused.
    if (st.strKey.empty() || !st.vecPubKeys.empty()) {
        Fail("sign: needs --key KEY, or --signature SIG with --pubkey PUB (see fwpkg sign --help)");
        return EXIT_ERROR;
    }
    return Sign(st.strKey.c_str(), st.keyPass, operand(0));
}
