// Package signatures: what fwpkg sign writes, what the recorder's gate accepts and refuses.
#include "package/crc.h"
#include "package/packet.h"
#include "package/signature.h"
#include "package_fixture.h"
#include "test_env.h"
#include "unique_fd.h"
#include "update_log.h"

#include <fcntl.h>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using pkgtest::Fwpkg;
using testenv::ReadFile;
using testenv::RunProgram;
using testenv::WriteFile;

namespace {

// A signer written from the layout in tools/fwpkg/README.md alone, with openssl doing the
// Ed25519 part: SIGNER PKG KEY appends a block (balance left zero).
const char *const kHandSigner = R"(
import hashlib, struct, subprocess, sys, tempfile
pkg, key = sys.argv[1], sys.argv[2]
data = open(pkg, 'rb').read()
pub = subprocess.run(['openssl', 'pkey', '-in', key, '-pubout', '-outform', 'DER'],
                     capture_output=True, check=True).stdout[-32:]
fields = b'FWPKGSIG' + struct.pack('<IIQ', 1, 128, len(data)) + pub
with tempfile.TemporaryDirectory() as d:
    open(d + '/m', 'wb').write(fields + hashlib.sha256(data).digest())
    subprocess.run(['openssl', 'pkeyutl', '-sign', '-inkey', key, '-rawin', '-in', d + '/m',
                    '-out', d + '/s'], check=True)
    sig = open(d + '/s', 'rb').read()
open(pkg, 'ab').write(fields + sig + bytes(8))
)";

// Each test gets its own directory with an unsigned Program.bin and the key pairs a and b, so it
// may sign or damage files freely. The helpers build and sign through the fwpkg tool and judge
// through the PACKET functions, so the writer and the reader of the signature block are tested
// against each other. Tests that need an outside opinion use openssl or kHandSigner.
class Signature : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_strDir = testenv::MakeTempDir("sig");
        WriteFile(Path("uboot"), pkgtest::Pattern(3000, 1));
        // 262161 bytes is an odd length, so code that reads in even-sized blocks meets a partial
        // last block.
        WriteFile(Path("kernel"), pkgtest::Pattern(0x40000 + 17, 2));
        WriteFile(Path("program"), pkgtest::Pattern(9000, 3));
        WriteFile(Path("updater"), pkgtest::Pattern(500, 4));
        // A fatal failure here or in the key loop ends SetUp, and gtest then skips the test body,
        // so the tests can rely on the package and both key pairs.
        ASSERT_EQ(Make("Program.bin"), 0);
        for (const char *pszKey : {"a", "b"}) {
            // An ASSERT inside MakeKeyPair returns only from that function; this wrapper turns it
            // into a failure that ends SetUp too.
            ASSERT_NO_FATAL_FAILURE(pkgtest::MakeKeyPair(m_strDir, pszKey));
        }
    }
    // gtest runs this even after a failed ASSERT ended the test body, so an open log does not
    // carry over into the next test.
    void TearDown() override
    {
        UPDATE_CloseLog();
    }

    // Joins the names without looking at the disk, so it also serves for files still to be made
    // and for names that must not exist, such as no-such-dir.
    std::string Path(const std::string &strName) const
    {
        return m_strDir + "/" + strName;
    }

    // Builds a package from the four images and returns fwpkg's exit status. The EXPECT inside
    // only records a failure, so callers assert on the result before they use the package.
    int Make(const std::string &strName, std::vector<std::string> extra = {})
    {
        std::vector<std::string> args = {"create",
                                         "-o",
                                         Path(strName),
                                         "--inner",
                                         "V1",
                                         "--pub",
                                         "R6110P02",
                                         "--compat",
                                         "HXR510-08M",
                                         "--image",
                                         "0=" + Path("uboot"),
                                         "--image",
                                         "3=" + Path("kernel"),
                                         "--image",
                                         "4=" + Path("program"),
                                         "--image",
                                         "8=" + Path("updater")};
        // The extra arguments follow the fixed set. Tests use them to put in an entry or a
        // checksum that does not fit the images.
        args.insert(args.end(), extra.begin(), extra.end());
        std::string strOut;
        int iRet = Fwpkg(args, &strOut);
        EXPECT_EQ(iRet, 0) << strOut;
        return iRet;
    }
    // Signs the package in place with the named private key and returns fwpkg's exit status.
    // Nothing is expected here because some tests want the refusal, status 2; those that need a
    // signature assert 0 themselves.
    int Sign(const std::string &strPkg, const std::string &strKey)
    {
        std::string strOut;
        return Fwpkg({"sign", "--key", Path(strKey + ".key"), strPkg}, &strOut);
    }
    // A key directory holding copies of the named public keys.
    std::string KeyDir(const std::vector<std::string> &vecKeys)
    {
        std::string strDir = testenv::MakeTempDir("keys");
        for (const std::string &strKey : vecKeys) {
            // The copy ends in .pem although the source ends in .pub. The gate prints the name
            // found in the key directory, so key a shows up on the console as a.pem.
            WriteFile(strDir + "/" + strKey + ".pem", ReadFile(Path(strKey + ".pub")));
        }
        return strDir;
    }
    // The number of entries of the key directory, or UPDATE_RET_FAILED, which names its error.
    static int CountKeys(const std::string &strKeyDir)
    {
        int iErr = 0;
        int iCount = PACKET_CountTrustedKeys(strKeyDir.c_str(), &iErr);
        // Zero is a valid count, for an empty or absent directory. Only a negative result means
        // failure, and it must come with an error number.
        if (iCount < 0) {
            EXPECT_NE(iErr, 0);
        }
        return iCount;
    }
    // Runs the gate with stdout captured and returns its answer, 0 for a package that may pass.
    // The console text is handed out only on request, since many checks need just the answer.
    int Trust(const std::string &strPkg, const std::string &strKeyDir, std::string *pstrConsole = nullptr)
    {
        int iRet = 0;
        std::string strOut =
            testenv::CaptureStdout([&] { iRet = PACKET_CheckTrust(strPkg.c_str(), strKeyDir.c_str()); });
        if (pstrConsole != nullptr) {
            *pstrConsole = strOut;
        }
        return iRet;
    }
    // The key's fingerprint by openssl alone: SHA-256 of the raw 32-byte key, first 16 hex digits.
    std::string Fingerprint(const std::string &strKey)
    {
        std::string strOut;
        // The DER form of an Ed25519 public key is 44 bytes, a 12-byte header and then the raw
        // key, so tail -c 32 leaves the key alone. The -r option puts the digest first on the
        // line, where cut can take its first 16 digits.
        EXPECT_EQ(RunProgram({"/bin/sh", "-c",
                              "openssl pkey -pubin -in " + Path(strKey + ".pub") +
                                  " -outform DER | tail -c 32 | openssl dgst -sha256 -r | cut -c1-16"},
                             &strOut),
                  0);
        // Drops the newline that cut leaves at the end.
        return strOut.substr(0, 16);
    }
    // Takes the checksum the package states in its own head, not one computed from its contents.
    // Comparing it through PACKET_CheckCrc shows whether the contents still add up to it.
    static std::uint32_t HeadCrc(const std::string &strPkg)
    {
        std::string strData = ReadFile(strPkg);
        // Starts as zeros, and copy stops at the end of the data, so a file shorter than the head
        // leaves zero bytes behind its text.
        char szHead[PACKET_HEAD_TEXT_SIZE] = {};
        strData.copy(szHead, sizeof(szHead));
        PACKET_HEAD_FIELDS_S stFields;
        PACKET_SplitHead(szHead, sizeof(szHead), &stFields);
        return PACKET_CrcSumValue(stFields.szCrcSum);
    }

    std::string m_strDir;
};

// Flips the bits of one byte that are set in cXor and keeps the file length. With a mask other
// than 0 the byte is sure to differ, whatever it held. An offset past the end fails the test, but
// the ASSERT leaves only this function and the caller goes on.
void Poke(const std::string &strPath, std::size_t ulOffset, char cXor)
{
    std::string strData = ReadFile(strPath);
    ASSERT_LT(ulOffset, strData.size());
    strData[ulOffset] = static_cast<char>(strData[ulOffset] ^ cXor);
    WriteFile(strPath, strData);
}

} // namespace

TEST_F(Signature, SignedPackageKeepsEveryByteTheChecksumAndTheDirectory)
{
    std::string strPkg = Path("Program.bin");
    // Signing rewrites the file in place, so the bytes and the directory to compare with must be
    // read before it.
    std::string strOrig = ReadFile(strPkg);
    std::uint32_t ulCount = 0;
    // The holder frees the array when a failed ASSERT leaves the test early as well.
    UniqueMalloc<SUB_IMAGE_S> before(PACKET_ReadDirectory(strPkg.c_str(), &ulCount));
    ASSERT_TRUE(before);
    ASSERT_EQ(Sign(strPkg, "a"), 0);

    std::string strSigned = ReadFile(strPkg);
    ASSERT_EQ(strSigned.size(), strOrig.size() + PACKET_SIG_BLOCK_SIZE);
    EXPECT_EQ(strSigned.compare(0, strOrig.size(), strOrig), 0) << "the signed package starts with the package";
    // What a recorder without signatures checks: the head's checksum over 0x1000 to the end.
    EXPECT_EQ(PACKET_CheckCrc(HeadCrc(strPkg), strPkg.c_str()), 0);
    std::uint32_t ulCountAfter = 0;
    UniqueMalloc<SUB_IMAGE_S> after(PACKET_ReadDirectory(strPkg.c_str(), &ulCountAfter));
    ASSERT_TRUE(after);
    ASSERT_EQ(ulCountAfter, ulCount);
    // Compares the entries as raw memory, so a change in any field shows. The counts were asserted
    // equal above, which keeps the comparison inside both arrays.
    EXPECT_EQ(std::memcmp(before.get(), after.get(), ulCount * sizeof(SUB_IMAGE_S)), 0);

    // Signing again, with another key, replaces the block.
    ASSERT_EQ(Sign(strPkg, "b"), 0);
    std::string strResigned = ReadFile(strPkg);
    // A second signature must take the place of the first: the size stays at the package plus one
    // block and does not grow by another.
    EXPECT_EQ(strResigned.size(), strSigned.size());
    EXPECT_EQ(strResigned.compare(0, strOrig.size(), strOrig), 0);
    EXPECT_NE(strResigned, strSigned);
    EXPECT_EQ(PACKET_CheckCrc(HeadCrc(strPkg), strPkg.c_str()), 0);
    EXPECT_EQ(Trust(strPkg, KeyDir({"b"})), 0);
    // After the second signing only key b counts; nothing of the signature by key a may still open
    // the gate.
    EXPECT_EQ(Trust(strPkg, KeyDir({"a"})), UPDATE_RET_UNTRUSTED);
}

// The block is 128 bytes: signed fields at 0 to 55, the signature at 56 to 119 and 8 balance bytes
// at the end. Counted from the end of the file, tail -c 72 therefore starts at the signature and
// tail -c 104 at offset 24, where the raw public key lies.
TEST_F(Signature, BlockIsTheDocumentedEd25519Signature)
{
    std::string strPkg = Path("Program.bin");
    // Taken before signing, as the script needs the length of the package without its block.
    std::size_t ulLen = ReadFile(strPkg).size();
    ASSERT_EQ(Sign(strPkg, "a"), 0);
    // openssl alone checks it: message = block bytes 0..55 + SHA-256 of the package before the block.
    std::string strScript = "set -e; cd " + m_strDir + "; L=" + std::to_string(ulLen) +
                            "; tail -c 128 Program.bin | head -c 56 > msg;"
                            " head -c $L Program.bin | openssl dgst -sha256 -binary >> msg;"
                            " tail -c 72 Program.bin | head -c 64 > sig;"
                            " openssl pkey -pubin -in a.pub -outform DER | tail -c 32 > rawkey;"
                            " tail -c 104 Program.bin | head -c 32 | cmp - rawkey;"
                            " openssl pkeyutl -verify -pubin -inkey a.pub -rawin -in msg -sigfile sig";
    std::string strOut;
    // With set -e the script also stops with a failure when cmp finds a key in the block other
    // than key a's.
    EXPECT_EQ(RunProgram({"/bin/sh", "-c", strScript}, &strOut), 0) << strOut;
    EXPECT_NE(strOut.find("Signature Verified Successfully"), std::string::npos) << strOut;
}

// Each case takes a fresh copy of Program.bin, signs it or not, changes it, and then compares both
// the gate's answer and its exact console line. The reason matters as much as the refusal: it
// shows which check caught the change.
TEST_F(Signature, RecorderGate)
{
    struct CASE {
        const char *pszName;
        const char *pszSigner; // fwpkg key, "hand" for the README signer, "" unsigned
        std::vector<std::string> vecTrusted; // key files of the directory
        // signedLen is the package length before signing, which is also the offset of the block in
        // a signed file. So l - 1 is the last payload byte, l + 16 the low byte of the signed
        // length and l + 60 the fifth signature byte.
        std::function<void(const std::string &pkg, std::size_t signedLen)> mutate;
        int iResult;
        const char *pszReason; // in "package ... refused: REASON."
    };
    // Does nothing, but keeps mutate callable in every case; calling an empty std::function would
    // throw.
    auto none = [](const std::string &, std::size_t) {};
    // An empty vecTrusted stands for a key directory that does not exist. The first cases must
    // pass and the rest each break one thing. A byte added or removed at the end moves the block
    // away from the last 128 bytes, so the package counts as unsigned and not as damaged.
    const std::vector<CASE> cases = {
        {"signed, trusted key", "a", {"a"}, none, 0, nullptr},
        {"signed, second of two keys", "a", {"b", "a"}, none, 0, nullptr},
        {"signed by the documented layout alone", "hand", {"a"}, none, 0, nullptr},
        {"unsigned, no key", "", {}, none, 0, nullptr},
        {"unsigned", "", {"a"}, none, UPDATE_RET_UNTRUSTED, "not signed"},
        {"wrong key", "a", {"b"}, none, UPDATE_RET_UNTRUSTED, "signed by a key that is not trusted"},
        {"head changed",
         "a",
         {"a"},
         [](const std::string &p, std::size_t) { Poke(p, 1, 1); },
         UPDATE_RET_UNTRUSTED,
         "signature does not match the contents"},
        {"compatibility list changed",
         "a",
         {"a"},
         [](const std::string &p, std::size_t) { Poke(p, 0x100, 1); },
         UPDATE_RET_UNTRUSTED,
         "signature does not match the contents"},
        {"directory changed",
         "a",
         {"a"},
         [](const std::string &p, std::size_t) { Poke(p, PACKET_DIR_OFFSET + 3 * PACKET_ENTRY_SIZE + 136, 1); },
         UPDATE_RET_UNTRUSTED,
         "signature does not match the contents"},
        {"gap before the payload changed",
         "a",
         {"a"},
         [](const std::string &p, std::size_t) { Poke(p, 0xfff, 1); },
         UPDATE_RET_UNTRUSTED,
         "signature does not match the contents"},
        {"payload changed",
         "a",
         {"a"},
         [](const std::string &p, std::size_t l) { Poke(p, l - 1, 0x40); },
         UPDATE_RET_UNTRUSTED,
         "signature does not match the contents"},
        {"signature changed",
         "a",
         {"a"},
         [](const std::string &p, std::size_t l) { Poke(p, l + 60, 1); },
         UPDATE_RET_UNTRUSTED,
         "signature does not match the contents"},
        {"key in the block swapped for a trusted one",
         "a",
         {"a", "b"},
         [](const std::string &p, std::size_t l) {
             // The signature is still the one made with key a, while the block now names key b.
             // Both are trusted, so looking up the key succeeds and only checking the signature
             // against it can refuse the package.
             PACKET_PUBKEY aucB{};
             // The lambda captures nothing, so it finds the key files through the directory of the
             // package it is given.
             std::string strDir = p.substr(0, p.rfind('/'));
             ASSERT_EQ(PACKET_LoadPublicKey((strDir + "/b.pub").c_str(), &aucB), 0);
             std::string strData = ReadFile(p);
             // The key follows the 8-byte mark, two 4-byte numbers and the 8-byte length, hence
             // offset 24.
             strData.replace(l + 24, 32, reinterpret_cast<const char *>(aucB.data()), aucB.size());
             WriteFile(p, strData);
         },
         UPDATE_RET_UNTRUSTED,
         "signature does not match the contents"},
        {"bytes appended after the block",
         "a",
         {"a"},
         [](const std::string &p, std::size_t) { WriteFile(p, ReadFile(p) + "x"); },
         UPDATE_RET_UNTRUSTED,
         "not signed"},
        {"block cut short",
         "a",
         {"a"},
         [](const std::string &p, std::size_t) {
             // The byte lost is one of the 8 balance bytes, which the signature does not cover.
             // The package must be refused all the same.
             std::string s = ReadFile(p);
             WriteFile(p, s.substr(0, s.size() - 1));
         },
         UPDATE_RET_UNTRUSTED,
         "not signed"},
        {"signed length changed",
         "a",
         {"a"},
         [](const std::string &p, std::size_t l) { Poke(p, l + 16, 1); },
         UPDATE_RET_UNTRUSTED,
         "signature block damaged"},
        {"a damaged key file still demands a signature", "", {"damaged"}, none, UPDATE_RET_UNTRUSTED, "not signed"},
        {"a damaged key file trusts nothing",
         "a",
         {"damaged"},
         none,
         UPDATE_RET_UNTRUSTED,
         "signed by a key that is not trusted"},
    };
    // Has the frame of a PEM key around text that is no key. It must exist before the loop, where
    // KeyDir copies it like a real one.
    WriteFile(Path("damaged.pub"), "-----BEGIN PUBLIC KEY-----\nnot a key\n-----END PUBLIC KEY-----\n");
    std::string strSigner = Path("signer.py");
    WriteFile(strSigner, kHandSigner);
    for (const CASE &c : cases) {
        SCOPED_TRACE(c.pszName);
        std::string strPkg = Path("case.bin");
        // A new copy each time keeps one case's change out of the next and leaves Program.bin
        // itself unsigned.
        WriteFile(strPkg, ReadFile(Path("Program.bin")));
        // Must be read before signing; afterwards the size would include the block and every
        // offset in the mutations would be 128 too high.
        std::size_t ulSigned = ReadFile(strPkg).size();
        std::string strSigner_ = c.pszSigner;
        if (strSigner_ == "hand") {
            std::string strOut;
            ASSERT_EQ(RunProgram({"python3", strSigner, strPkg, Path("a.key")}, &strOut), 0) << strOut;
        } else if (!strSigner_.empty()) {
            ASSERT_EQ(Sign(strPkg, strSigner_), 0);
        }
        // The change comes after signing, so that the signature no longer fits it; made earlier,
        // it would simply be signed along with the rest.
        c.mutate(strPkg, ulSigned);
        std::string strConsole;
        EXPECT_EQ(Trust(strPkg, c.vecTrusted.empty() ? Path("no-such-dir") : KeyDir(c.vecTrusted), &strConsole),
                  c.iResult);
        // Three outcomes are told apart: a refusal gives its reason, an unsigned package let
        // through for lack of keys prints nothing, and an accepted signature names its key.
        if (c.pszReason != nullptr) {
            EXPECT_EQ(strConsole, "package " + strPkg + " refused: " + c.pszReason + ".\n");
        } else if (strSigner_.empty()) {
            EXPECT_EQ(strConsole, "");
        } else {
            // The console names the key that signed: its file in the key directory and its fingerprint.
            const std::string strKey = strSigner_ == "hand" ? "a" : strSigner_;
            EXPECT_EQ(strConsole, "package " + strPkg + " signed by trusted key " + strKey + ".pem (fingerprint " +
                                      Fingerprint(strKey) + ").\n");
        }
    }
}

TEST_F(Signature, EmptyOrUnreadableKeyDirectory)
{
    std::string strPkg = Path("Program.bin");
    // An empty directory holds no key; so does none at all.
    std::string strEmpty = testenv::MakeTempDir("nokeys");
    // With no key to trust there is nothing to check against, so the unsigned package passes.
    EXPECT_EQ(Trust(strPkg, strEmpty), 0);
    EXPECT_EQ(CountKeys(strEmpty), 0);
    EXPECT_EQ(Trust(strPkg, Path("no-such-dir")), 0);
    EXPECT_EQ(CountKeys(Path("no-such-dir")), 0);
    // A key directory that cannot be read might hold keys: nothing passes.
    std::string strConsole;
    // The package file stands in for the key directory. A regular file cannot be listed, and that
    // must not be taken for a directory without keys.
    EXPECT_EQ(Trust(strPkg, Path("Program.bin"), &strConsole), UPDATE_RET_UNTRUSTED);
    EXPECT_NE(strConsole.find("refused: trusted keys in " + Path("Program.bin") + " cannot be read"), std::string::npos)
        << strConsole;
    EXPECT_EQ(CountKeys(Path("Program.bin")), UPDATE_RET_FAILED);
    // A package that is not there is not trusted.
    EXPECT_EQ(Trust(Path("missing.bin"), KeyDir({"a"}), &strConsole), UPDATE_RET_UNTRUSTED);
    EXPECT_EQ(strConsole, "package " + Path("missing.bin") + " refused: cannot be read.\n");
}

// The key directory is judged by its own name: only nothing there at all lets unsigned packages
// through. A link to keys kept elsewhere works; one whose target is gone (a settings partition
// reset or not mounted), or anything else that is no directory, trusts nothing.
TEST_F(Signature, KeyDirectoryJudgedByItsOwnName)
{
    std::string strUnsigned = Path("Program.bin");
    // The signed package is a copy, because signing works in place and the unsigned one is needed
    // beside it.
    ASSERT_EQ(RunProgram({"cp", strUnsigned, Path("signed.bin")}), 0);
    ASSERT_EQ(Sign(Path("signed.bin"), "a"), 0);
    const std::string strKeys = KeyDir({"a"});
    struct Case {
        const char *pszWhat;
        std::string strMake; // shell text that makes NAME
        int iCount; // PACKET_CountTrustedKeys
        int iUnsigned; // the gate's answer for an unsigned package
        int iSigned; // and for one signed by key a
    };
    // The three results move together. No keys lets both packages pass, one readable key passes
    // only the signed one, and a failed count refuses both, even the package with a good
    // signature.
    const Case aCases[] = {
        {"nothing at the name", ":", 0, 0, 0},
        {"a link to a key directory", "ln -s " + strKeys + " NAME", 1, UPDATE_RET_UNTRUSTED, 0},
        {"a dangling link", "ln -s /nonexistent/keys NAME", UPDATE_RET_FAILED, UPDATE_RET_UNTRUSTED,
         UPDATE_RET_UNTRUSTED},
        {"a link to a dangling link", "ln -s /nonexistent/keys NAME.1 && ln -s NAME.1 NAME", UPDATE_RET_FAILED,
         UPDATE_RET_UNTRUSTED, UPDATE_RET_UNTRUSTED},
        {"a link to a file", "echo x > NAME.f && ln -s NAME.f NAME", UPDATE_RET_FAILED, UPDATE_RET_UNTRUSTED,
         UPDATE_RET_UNTRUSTED},
        {"a file", "echo x > NAME", UPDATE_RET_FAILED, UPDATE_RET_UNTRUSTED, UPDATE_RET_UNTRUSTED},
        {"a FIFO", "mkfifo NAME", UPDATE_RET_FAILED, UPDATE_RET_UNTRUSTED, UPDATE_RET_UNTRUSTED},
        {"a link to a device", "ln -s /dev/null NAME", UPDATE_RET_FAILED, UPDATE_RET_UNTRUSTED, UPDATE_RET_UNTRUSTED},
    };
    for (const Case &c : aCases) {
        SCOPED_TRACE(c.pszWhat);
        // The temporary directory exists but the name keys inside it does not, so the shell text
        // decides what stands there. The first case runs only the shell's empty command and leaves
        // the name free.
        const std::string strName = testenv::MakeTempDir("keyname") + "/keys";
        std::string strMake = c.strMake;
        // Replaces every NAME, so NAME.1 becomes a neighbour of the link in the same directory.
        // The search resumes at the start of the inserted path, so that path must not contain NAME
        // itself or the loop would not end.
        for (std::size_t ulAt = strMake.find("NAME"); ulAt != std::string::npos; ulAt = strMake.find("NAME", ulAt)) {
            strMake.replace(ulAt, 4, strName);
        }
        ASSERT_EQ(RunProgram({"/bin/sh", "-c", strMake}), 0);
        EXPECT_EQ(CountKeys(strName), c.iCount);
        std::string strConsole;
        EXPECT_EQ(Trust(strUnsigned, strName, &strConsole), c.iUnsigned) << strConsole;
        // Whenever counting fails, the gate must give the same cause on the console and not call
        // the package unsigned.
        if (c.iCount < 0) {
            EXPECT_NE(strConsole.find("refused: trusted keys in " + strName + " cannot be read"), std::string::npos)
                << strConsole;
        }
        EXPECT_EQ(Trust(Path("signed.bin"), strName), c.iSigned);
    }
}

// Whatever is put in the key directory, alone, keeps the check on: it is an entry that trusts
// nothing. Read without waiting on a FIFO. Beside a real key it takes nothing away.
TEST_F(Signature, EveryKeyDirectoryEntryCounts)
{
    std::string strUnsigned = Path("Program.bin");
    ASSERT_EQ(RunProgram({"cp", strUnsigned, Path("signed.bin")}), 0);
    ASSERT_EQ(Sign(Path("signed.bin"), "a"), 0);
    struct Case {
        const char *pszWhat;
        const char *pszMake; // shell text run in the key directory
    };
    // Each command leaves one entry named k. A plain open of a FIFO waits for a writer and
    // /dev/zero has no end, so a gate that waited or read to the end would hang on these.
    const Case aCases[] = {
        {"a dangling link", "ln -s /nonexistent/key.pem k"},
        {"a FIFO", "mkfifo k"},
        {"a directory", "mkdir k"},
        {"a link to a directory", "ln -s / k"},
        {"a file that is no key", "echo 'not a key' > k"},
        {"an empty file", ": > k"},
        {"a link to a device", "ln -s /dev/zero k"},
    };
    for (const Case &c : aCases) {
        SCOPED_TRACE(c.pszWhat);
        std::string strDir = testenv::MakeTempDir("keys");
        ASSERT_EQ(RunProgram({"/bin/sh", "-c", std::string("cd ") + strDir + " && " + c.pszMake}), 0);
        std::string strConsole;
        EXPECT_EQ(Trust(strUnsigned, strDir, &strConsole), UPDATE_RET_UNTRUSTED);
        EXPECT_EQ(strConsole, "package " + strUnsigned + " refused: not signed.\n");
        // Even a good signature is refused, since the only entry yields no key it could match.
        EXPECT_EQ(Trust(Path("signed.bin"), strDir), UPDATE_RET_UNTRUSTED);
        // The entry is counted although it holds no key. A count of 0 would mean that no keys are
        // set up, and unsigned packages would pass.
        EXPECT_EQ(CountKeys(strDir), 1);

        // Now k and a.pem lie side by side: the count rises to 2, the signed package passes and
        // the unsigned one is still refused.
        WriteFile(strDir + "/a.pem", ReadFile(Path("a.pub")));
        EXPECT_EQ(Trust(Path("signed.bin"), strDir), 0);
        EXPECT_EQ(Trust(strUnsigned, strDir), UPDATE_RET_UNTRUSTED);
        EXPECT_EQ(CountKeys(strDir), 2);
    }
}

// What the verifier says of each kind of package, by name.
TEST_F(Signature, VerifierNamesTheStateOfThePackage)
{
    ASSERT_EQ(RunProgram({"cp", Path("Program.bin"), Path("signed.bin")}), 0);
    ASSERT_EQ(Sign(Path("signed.bin"), "a"), 0);
    // One signed image serves all cases; Flip works on a copy, so the cases do not affect each
    // other.
    const std::string strSigned = ReadFile(Path("signed.bin"));
    PACKET_PUBKEY aucA{};
    PACKET_PUBKEY aucB{};
    ASSERT_EQ(PACKET_LoadPublicKey(Path("a.pub").c_str(), &aucA), UPDATE_RET_OK);
    ASSERT_EQ(PACKET_LoadPublicKey(Path("b.pub").c_str(), &aucB), UPDATE_RET_OK);
    EXPECT_EQ(PACKET_LoadPublicKey(Path("Program.bin").c_str(), &aucB), UPDATE_RET_FAILED);
    struct Case {
        const char *pszWhat;
        std::function<std::string()> fnBytes; // the package; empty: a directory stands in its place
        std::vector<PACKET_PUBKEY> vecKeys;
        PACKET_SIG_STATE_E eState;
    };
    // Counts from the end because the block lies there; ulFromEnd runs from 1, the last byte, to
    // the file size. With a 128-byte block, 128 - 60 reaches block offset 60, in the signature,
    // 128 + 1 the last package byte, and 128 - 8 block offset 8, where the version turns from 1 to
    // 0.
    auto Flip = [&](std::size_t ulFromEnd) {
        std::string str = strSigned;
        str[str.size() - ulFromEnd] ^= 0x01;
        return str;
    };
    // The first case lists key b before key a, so the reported index must be 1 and cannot be a
    // zero left by chance.
    const Case aCases[] = {
        {"signed by a trusted key", [&] { return strSigned; }, {aucB, aucA}, PACKET_SIG_VALID},
        {"unsigned", [&] { return ReadFile(Path("Program.bin")); }, {aucA}, PACKET_SIG_ABSENT},
        {"signed by another key", [&] { return strSigned; }, {aucB}, PACKET_SIG_UNKNOWN_KEY},
        {"a signature byte changed", [&] { return Flip(PACKET_SIG_BLOCK_SIZE - 60); }, {aucA}, PACKET_SIG_MISMATCH},
        {"a payload byte changed", [&] { return Flip(PACKET_SIG_BLOCK_SIZE + 1); }, {aucA}, PACKET_SIG_MISMATCH},
        {"the block's version changed", [&] { return Flip(PACKET_SIG_BLOCK_SIZE - 8); }, {aucA}, PACKET_SIG_DAMAGED},
        {"a directory", nullptr, {aucA}, PACKET_SIG_UNREADABLE},
    };
    for (const Case &c : aCases) {
        SCOPED_TRACE(c.pszWhat);
        std::string strPath = Path("case.bin");
        if (c.fnBytes) {
            WriteFile(strPath, c.fnBytes());
        } else {
            // A directory can be opened read-only but reading from it fails, so the open below
            // succeeds and the error arises inside the verifier.
            strPath = testenv::MakeTempDir("notafile");
        }
        UniqueFd fd(open(strPath.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd);
        // 99 is an index that no case can produce. If it is still there afterwards, the verifier
        // left the value alone.
        std::size_t ulKey = 99;
        const PACKET_SIG_STATE_E eState = PACKET_VerifyPackage(fd.get(), c.vecKeys, &ulKey);
        EXPECT_EQ(eState, c.eState) << PACKET_SigStateText(eState);
        // The index is set only for a valid signature; with any other state it keeps what the
        // caller put in.
        EXPECT_EQ(ulKey, c.eState == PACKET_SIG_VALID ? 1u : 99u);
    }
}

TEST_F(Signature, EntryReachingIntoTheBlockIsRefused)
{
    // A directory entry past the signed bytes would have unsigned bytes written to flash.
    std::string strPkg = Path("reach.bin");
    // The first build only serves to learn the package length, which the second needs for its
    // entry. That entry ends at ulLen - 20 + 100, so 80 bytes beyond the package and inside the
    // 128-byte block that signing appends.
    ASSERT_EQ(Make("reach.bin", {"--entry", "5=100,0x1000"}), 0);
    std::size_t ulLen = ReadFile(strPkg).size();
    ASSERT_EQ(Make("reach.bin", {"--entry", "5=100," + std::to_string(ulLen - 20)}), 0);
    std::string strOut;
    EXPECT_EQ(Sign(strPkg, "a"), 2) << "fwpkg signs only packages whose entries lie inside";
    // The refusal must leave the file as it was. This also shows that the second build has the
    // length measured on the first.
    EXPECT_EQ(ReadFile(strPkg).size(), ulLen);
    WriteFile(Path("signer.py"), kHandSigner);
    // Since fwpkg will not sign this package, the hand signer does. Its signature is good and its
    // key trusted, so only the check of the entries' bounds can refuse the package.
    ASSERT_EQ(RunProgram({"python3", Path("signer.py"), strPkg, Path("a.key")}, &strOut), 0) << strOut;
    std::string strConsole;
    EXPECT_EQ(Trust(strPkg, KeyDir({"a"}), &strConsole), UPDATE_RET_UNTRUSTED);
    EXPECT_EQ(strConsole, "package " + strPkg + " refused: a sub image lies outside the signed part.\n");
}

// The exit status tells two kinds of failure apart: 1 when a package was examined and did not
// pass, 2 when fwpkg could not or would not do what was asked.
TEST_F(Signature, FwpkgVerifyAndItsRefusals)
{
    std::string strPkg = Path("Program.bin");
    std::string strOut;
    EXPECT_EQ(Fwpkg({"verify", "--pubkey", Path("a.pub"), strPkg}, &strOut), 1);
    EXPECT_NE(strOut.find("signature refused: not signed\n"), std::string::npos) << strOut;
    ASSERT_EQ(Sign(strPkg, "a"), 0);
    EXPECT_EQ(Fwpkg({"verify", "--pubkey", Path("a.pub"), strPkg}, &strOut), 0) << strOut;
    EXPECT_NE(strOut.find("checksum ok: "), std::string::npos);
    EXPECT_NE(strOut.find("signature ok: key a.pub fingerprint " + Fingerprint("a") + "\n"), std::string::npos)
        << strOut;
    EXPECT_EQ(Fwpkg({"verify", "--pubkey", Path("b.pub"), strPkg}, &strOut), 1);
    // The fingerprint shown is that of key a, which signed, and not of key b, which was given to
    // check with.
    EXPECT_NE(strOut.find("signature refused: signed by a key that is not trusted (signer's fingerprint " +
                          Fingerprint("a") + ")\n"),
              std::string::npos)
        << strOut;
    // Without --pubkey no signature is judged, so the result rests on the checksum, which signing
    // keeps valid.
    EXPECT_EQ(Fwpkg({"verify", strPkg}, &strOut), 0) << "the checksum alone still matches";
    ASSERT_EQ(Fwpkg({"list", strPkg}, &strOut), 0);
    EXPECT_NE(strOut.find("signature: key "), std::string::npos) << strOut;
    EXPECT_NE(strOut.find(" fingerprint " + Fingerprint("a") + " signed "), std::string::npos) << strOut;

    // A package whose checksum does not match its head is not signed; keys are never replaced.
    ASSERT_EQ(Make("bad.bin", {"--crc-sum", "12"}), 0);
    // Kept to show that the refused signing leaves the file unchanged, byte for byte.
    std::string strBad = ReadFile(Path("bad.bin"));
    EXPECT_EQ(Sign(Path("bad.bin"), "a"), 2);
    EXPECT_EQ(ReadFile(Path("bad.bin")), strBad);
    std::string strKey = ReadFile(Path("a.key"));
    // The public key's name is new, so the refusal can come only from the private key file that
    // already exists. Its contents are compared afterwards to show that it was not overwritten.
    EXPECT_EQ(Fwpkg({"keygen", "--key", Path("a.key"), "--pubkey", Path("new.pub")}, &strOut), 2);
    EXPECT_NE(strOut.find("cannot create " + Path("a.key")), std::string::npos) << strOut;
    EXPECT_EQ(ReadFile(Path("a.key")), strKey);
    std::string strMode;
    RunProgram({"stat", "-c", "%a", Path("a.key")}, &strMode);
    EXPECT_EQ(strMode, "600\n") << "a private key is for its owner only";
    // The wrong half of the pair is given on purpose, here the public key for signing and below
    // the private key for verifying. Both are errors of use, so the status is 2 and not the 1 of a
    // refused signature.
    EXPECT_EQ(Fwpkg({"sign", "--key", Path("a.pub"), strPkg}, &strOut), 2);
    EXPECT_NE(strOut.find("holds no Ed25519 private key"), std::string::npos) << strOut;
    EXPECT_EQ(Fwpkg({"verify", "--pubkey", Path("a.key"), strPkg}, &strOut), 2);
}
