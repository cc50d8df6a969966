/*
 * Checks how packages are read, decoded and unpacked. The Packet tests let Fwpkg build a package
 * from two pattern files, cut or alter it where needed, read its directory, and pass an entry's
 * offset and length to PACKET_UnpackFile or PACKET_UnpackInto, comparing the bytes and the printed
 * messages. The PacketHead tests need no file and give text straight to PACKET_SplitHead and
 * PACKET_CrcSumValue. The offsets written out here follow one layout: the entry count at 0x800,
 * entries of 144 bytes from 0x804, and the first image at 0x1000.
 */
#include "package/packet.h"
#include "package_file.h"
#include "package_fixture.h"
#include "test_env.h"
#include "unique_fd.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using pkgtest::Fwpkg;

namespace {

// The directory is released with free, so the default delete of unique_ptr would not match.
// unique_ptr does not call the deleter for a null pointer, which is what a failed read gives.
struct DIR_DELETER_S {
    void operator()(SUB_IMAGE_S *p) const
    {
        std::free(p);
    }
};
using DirPtr = std::unique_ptr<SUB_IMAGE_S, DIR_DELETER_S>;

// SetUp writes the two images, Make wraps them into a package, and Read turns that into an owned
// directory. The tests keep the images in memory as well, to compare what comes out.
class Packet : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_strDir = testenv::MakeTempDir("packet");
        m_strKernel = pkgtest::Pattern(5000, 1);
        m_strProgram = pkgtest::Pattern(0x40000 + 123, 2); // more than one copy buffer
        testenv::WriteFile(m_strDir + "/uImage", m_strKernel);
        testenv::WriteFile(m_strDir + "/program.img", m_strProgram);
    }

    // A package with the kernel at 3 and the program at 4, plus extra fwpkg options.
    std::string Make(const std::string &strName, std::vector<std::string> extra = {})
    {
        std::string strPkg = m_strDir + "/" + strName;
        // An image is given as index=file, with an optional flash offset after "@":
        // 3=uImage@0x40000. The program has none.
        std::vector<std::string> args = {"create",
                                         "-o",
                                         strPkg,
                                         "--inner",
                                         "I",
                                         "--pub",
                                         "B3601P06",
                                         "--compat",
                                         "X",
                                         "--image",
                                         "3=" + m_strDir + "/uImage@0x40000",
                                         "--image",
                                         "4=" + m_strDir + "/program.img"};
        // The extra options come last, so a test can add an image, force the count word or cut the
        // finished file.
        args.insert(args.end(), extra.begin(), extra.end());
        std::string strOut;
        // An EXPECT, because ASSERT cannot be used in a function that returns a value. The path is
        // returned even when the tool failed, and the test goes on with it.
        EXPECT_EQ(Fwpkg(args, &strOut), 0) << strOut;
        return strPkg;
    }

    // Catches what the reader prints and takes ownership of its result. The pointer is empty when
    // there is no directory, so the tests check it before using an entry.
    DirPtr Read(const std::string &strPkg, std::uint32_t *pulCount, std::string *pstrOut)
    {
        SUB_IMAGE_S *pst = nullptr;
        *pstrOut = testenv::CaptureStdout([&] { pst = PACKET_ReadDirectory(strPkg.c_str(), pulCount); });
        return DirPtr(pst);
    }

    // The package of Make("Program.bin") and its directory.
    DirPtr MakeAndRead(std::string *pstrPkg)
    {
        *pstrPkg = Make("Program.bin");
        // The count and the output are dropped here; tests that look at them call Read themselves.
        std::uint32_t ulCount = 0;
        std::string strOut;
        return Read(*pstrPkg, &ulCount, &strOut);
    }

    std::string m_strDir;
    std::string m_strKernel;
    std::string m_strProgram;
};

} // namespace

TEST_F(Packet, DirectoryOfAToolMadePackage)
{
    std::string strPkg = Make("Program.bin");
    // Starts at a wrong value, so a count that is not written shows.
    std::uint32_t ulCount = 99;
    std::string strOut;
    DirPtr dir = Read(strPkg, &ulCount, &strOut);
    ASSERT_TRUE(dir);
    EXPECT_EQ(strOut, "sub image count 5\n");
    // The highest index is 4, so the directory has five entries; 0 to 2 were not given and are
    // stored as zeros.
    ASSERT_EQ(ulCount, 5u);
    for (std::uint32_t i : {0u, 1u, 2u}) {
        EXPECT_EQ(dir.get()[i].FileLength, 0u) << i;
        EXPECT_STREQ(dir.get()[i].FileName, "") << i;
    }
    EXPECT_STREQ(dir.get()[3].FileName, "uImage");
    EXPECT_EQ(dir.get()[3].FileLength, 5000u);
    EXPECT_EQ(dir.get()[3].FileOffset, 0x1000u);
    EXPECT_EQ(dir.get()[3].FlashOffset, 0x40000u);
    EXPECT_STREQ(dir.get()[4].FileName, "program.img");
    EXPECT_EQ(dir.get()[4].FileLength, m_strProgram.size());
    // The images follow each other without padding: 4096 + 5000 = 9096.
    EXPECT_EQ(dir.get()[4].FileOffset, 0x1000u + 5000u);

    // Indexes at or beyond the count are absent entries, never reads past the array.
    const SUB_IMAGE_S stZero{};
    // 5 is the first index past the end, and 0xFFFFFFFF would overflow if it were multiplied by
    // the entry size in 32 bits.
    for (std::uint32_t i : {5u, 8u, 10u, 0xFFFFFFFFu}) {
        const SUB_IMAGE_S &st = PACKET_GetEntry(dir.get(), ulCount, i);
        EXPECT_EQ(std::memcmp(&st, &stZero, sizeof(stZero)), 0) << i;
    }
    // Compares addresses: a valid index gives the entry in the array itself, not a copy.
    EXPECT_EQ(&PACKET_GetEntry(dir.get(), ulCount, 3), &dir.get()[3]);
    // A null directory counts as empty even when the count claims five entries.
    EXPECT_EQ(PACKET_GetEntry(nullptr, 5, 3).FileLength, 0u);
}

TEST_F(Packet, EntriesAreDecodedLittleEndianByteByByte)
{
    std::string strPkg = Make("raw.bin", {"--count", "2"});
    // Entry 1 by hand: a name that fills all 128 bytes without a NUL, then the numbers.
    std::string strEntry(128, 'N');
    // Four 32-bit numbers, lowest byte first, so 01 02 03 04 reads as 0x04030201. The last bytes
    // are above 0x7f, which shows a sign extension if char values are joined without a cast.
    strEntry += std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\xff\xee\xdd\xcc", 16);
    UniqueFd fd(::open(strPkg.c_str(), O_WRONLY));
    // Entry 1 starts at 0x804 + 144 = 2196 and takes 128 bytes of name and 16 of numbers.
    ASSERT_EQ(::pwrite(fd.get(), strEntry.data(), strEntry.size(), 0x804 + 144), 144);
    fd.reset();
    std::uint32_t ulCount = 0;
    std::string strOut;
    DirPtr dir = Read(strPkg, &ulCount, &strOut);
    ASSERT_TRUE(dir);
    const SUB_IMAGE_S &st = dir.get()[1];
    EXPECT_EQ(st.FileLength, 0x04030201u);
    EXPECT_EQ(st.FileOffset, 0x08070605u);
    EXPECT_EQ(st.FlashOffset, 0x0c0b0a09u);
    EXPECT_EQ(st.ulReserved, 0xccddeeffu);
    EXPECT_EQ(std::string(st.FileName), std::string(127, 'N')) << "the name is cut, never unterminated";

    unsigned char aucBack[144];
    PACKET_EncodeEntry(st, aucBack);
    // Only the numbers are compared with the input: the name lost its last byte when it was cut to
    // make room for the NUL.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(aucBack) + 128, 16), strEntry.substr(128));
}

TEST_F(Packet, BadPackagesYieldNoDirectory)
{
    struct CASE_S {
        const char *pszName;
        std::vector<std::string> extra;
        std::string strOutput; // %s stands for the path
    };
    const std::string strRead = "Read image file failed. BinFile:%s\n";
    // The truncated files lack part or all of the count word at 2048, so no count is printed. 15
    // entries would end at 2052 + 15 * 144 = 4212, past the payload start at 4096, while 14 end at
    // 4068 and fit. 29826162 * 144 is 2^32 + 32, which in 32 bits would look like a directory of
    // 32 bytes.
    const CASE_S aCases[] = {
        {"count0", {"--count", "0"}, strRead},
        {"ends_at_count", {"--truncate", "2048"}, strRead},
        {"ends_inside_count", {"--truncate", "2050"}, strRead},
        {"ends_before_count", {"--truncate", "100"}, strRead},
        {"count15", {"--count", "15"}, "sub image count 15\n" + strRead},
        {"count_huge", {"--count", "0xFFFFFFFF"}, "sub image count 4294967295\n" + strRead},
        {"count_overflowing_32bit", {"--count", "0x1C71C72"}, "sub image count 29826162\n" + strRead},
    };
    for (const auto &c : aCases) {
        std::string strPkg = Make(c.pszName, c.extra);
        // A failed read must set the count to 0, so it starts at something else.
        std::uint32_t ulCount = 7;
        std::string strOut;
        DirPtr dir = Read(strPkg, &ulCount, &strOut);
        EXPECT_FALSE(dir) << c.pszName;
        EXPECT_EQ(ulCount, 0u) << c.pszName;
        std::string strWant = c.strOutput;
        std::size_t ulPos = strWant.find("%s");
        strWant.replace(ulPos, 2, strPkg);
        EXPECT_EQ(strOut, strWant) << c.pszName;
    }

    std::string strOut;
    std::uint32_t ulCount = 0;
    EXPECT_FALSE(Read(m_strDir + "/missing", &ulCount, &strOut));
    EXPECT_EQ(strOut, "Get patifition failed. BinFile:" + m_strDir + "/missing\n");
    // A directory opens but cannot be read.
    EXPECT_FALSE(Read(m_strDir, &ulCount, &strOut));
    EXPECT_EQ(strOut, "Read image file failed. BinFile:" + m_strDir + "\n");
    // A descriptor with no file position to go to (a pipe holding a whole package's head).
    int aiPipe[2];
    // A pipe can be read but has no position, so the failure comes from the seek although the data
    // would do.
    ASSERT_EQ(pipe(aiPipe), 0);
    UniqueFd in(aiPipe[0]);
    UniqueFd out(aiPipe[1]);
    const std::string strHead = testenv::ReadFile(Make("piped.bin")).substr(0, PACKET_PAYLOAD_OFFSET);
    // The head is small enough for the pipe's buffer, so the write does not wait for a reader.
    ASSERT_EQ(write(out.get(), strHead.data(), strHead.size()), static_cast<ssize_t>(strHead.size()));
    SUB_IMAGE_S *pstPiped = nullptr;
    // The name passed beside the descriptor is what the message shows.
    strOut = testenv::CaptureStdout([&] { pstPiped = PACKET_ReadDirectoryFd(in.get(), "piped", &ulCount); });
    EXPECT_EQ(DirPtr(pstPiped), nullptr);
    EXPECT_EQ(strOut, "lseek image file failed. BinFile:piped\n");
}

// Every reader of the head takes the bytes before the payload through one call: as much as the
// file holds, zero after it, and the file position where it was.
TEST_F(Packet, HeadAreaHoldsWhatTheFileHolds)
{
    const std::string strWhole = testenv::ReadFile(Make("whole.bin"));
    ASSERT_GT(strWhole.size(), PACKET_PAYLOAD_OFFSET);
    struct CASE_S {
        std::size_t ulFileLen;
        std::size_t ulAsked;
        bool bCount;
        std::uint32_t ulCountWord; // as far as the file holds it: zero bytes after its end
        std::uint32_t ulEntries; // entries the file holds whole
    };
    // With two bytes of the count word present, 05 00, the word already reads 5, yet it does not
    // count as held. The fifth row holds entry 0 and 64 bytes of entry 1, so one entry is whole.
    // Asking for the bytes up to the count leaves the count out even of a complete file, and
    // asking for twice the area gives no more than the area.
    const CASE_S aCases[] = {
        {0, PACKET_PAYLOAD_OFFSET, false, 0, 0},
        {100, PACKET_PAYLOAD_OFFSET, false, 0, 0},
        {PACKET_COUNT_OFFSET + 2, PACKET_PAYLOAD_OFFSET, false, 5, 0},
        {PACKET_DIR_OFFSET, PACKET_PAYLOAD_OFFSET, true, 5, 0},
        {PACKET_DIR_OFFSET + PACKET_ENTRY_SIZE + 64, PACKET_PAYLOAD_OFFSET, true, 5, 1},
        {strWhole.size(), PACKET_PAYLOAD_OFFSET, true, 5, PACKET_MAX_ENTRIES},
        {strWhole.size(), PACKET_COUNT_OFFSET, false, 0, 0},
        {strWhole.size(), 2 * PACKET_PAYLOAD_OFFSET, true, 5, PACKET_MAX_ENTRIES},
    };
    for (const auto &c : aCases) {
        SCOPED_TRACE(std::to_string(c.ulFileLen) + " bytes, " + std::to_string(c.ulAsked) + " asked");
        const std::string strPkg = m_strDir + "/area.bin";
        testenv::WriteFile(strPkg, strWhole.substr(0, c.ulFileLen));
        UniqueFd fd(open(strPkg.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd);
        // An odd position that the call must neither start from nor change; it is compared again
        // at the end of the turn.
        ASSERT_EQ(lseek(fd.get(), 7, SEEK_SET), 7);
        PACKET_HEAD_AREA_S stArea;
        // Filled beforehand, so the zeros expected after the end of the data must come from the
        // call.
        stArea.aucBytes.fill(0xee);
        ASSERT_TRUE(UPDATE_ReadHeadArea(fd.get(), &stArea, c.ulAsked));
        const std::size_t ulHeld = std::min({c.ulFileLen, c.ulAsked, std::size_t{PACKET_PAYLOAD_OFFSET}});
        EXPECT_EQ(stArea.ulRead, ulHeld);
        EXPECT_EQ(std::string(stArea.HeadText(), ulHeld), strWhole.substr(0, ulHeld));
        EXPECT_EQ(std::string(stArea.HeadText() + ulHeld, PACKET_PAYLOAD_OFFSET - ulHeld),
                  std::string(PACKET_PAYLOAD_OFFSET - ulHeld, '\0'));
        EXPECT_EQ(stArea.HasCount(), c.bCount);
        EXPECT_EQ(stArea.CountWord(), c.ulCountWord);
        // Goes one index past the largest directory: even a complete file must not claim that
        // entry.
        for (std::uint32_t i = 0; i < PACKET_MAX_ENTRIES + 1; ++i) {
            EXPECT_EQ(stArea.HasEntry(i), i < c.ulEntries) << i;
        }
        if (c.ulEntries > 0) {
            SUB_IMAGE_S stEntry{};
            PACKET_DecodeEntry(stArea.EntryBytes(3), &stEntry);
            // Entry 3 is the kernel. In a file that ends earlier its bytes are zeros, so decoding
            // it without asking HasEntry gives length 0.
            EXPECT_EQ(stEntry.FileLength, c.ulEntries > 3 ? m_strKernel.size() : 0u);
        }
        EXPECT_EQ(lseek(fd.get(), 0, SEEK_CUR), 7);
    }

    // A descriptor that cannot be read: false, errno kept.
    UniqueFd dir(open(m_strDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    PACKET_HEAD_AREA_S stArea;
    // Cleared first, so the EISDIR below can only stem from this read.
    errno = 0;
    EXPECT_FALSE(UPDATE_ReadHeadArea(dir.get(), &stArea));
    EXPECT_EQ(errno, EISDIR);
    EXPECT_EQ(stArea.ulRead, 0u);
}

TEST_F(Packet, FileEndingInsideTheDirectoryLeavesMissingEntriesAbsent)
{
    // Count 5, the file ends 64 bytes into entry 1: entries 1 to 4 have no data.
    std::string strPkg =
        Make("short.bin", {"--image", "0=" + m_strDir + "/uImage", "--truncate", std::to_string(0x804 + 144 + 64)});
    std::uint32_t ulCount = 0;
    std::string strOut;
    DirPtr dir = Read(strPkg, &ulCount, &strOut);
    ASSERT_TRUE(dir);
    EXPECT_EQ(ulCount, 5u);
    EXPECT_EQ(dir.get()[0].FileLength, 5000u);
    // The 64 bytes of entry 1 lie inside its 128-byte name, so its numbers are missing. Entries 3
    // and 4 were filled by the tool but cut off, and the count still says 5.
    for (std::uint32_t i = 1; i < 5; ++i) {
        EXPECT_EQ(dir.get()[i].FileLength, 0u) << i;
        EXPECT_EQ(dir.get()[i].FileOffset, 0u) << i;
    }
}

TEST_F(Packet, UnpackCopiesEntriesByteForByte)
{
    std::string strPkg;
    DirPtr dir = MakeAndRead(&strPkg);
    ASSERT_TRUE(dir);
    std::string strTarget = m_strDir + "/out";
    ASSERT_EQ(PACKET_UnpackFile(strPkg.c_str(), dir.get()[4].FileOffset, dir.get()[4].FileLength, strTarget.c_str()),
              0);
    EXPECT_EQ(testenv::ReadFile(strTarget), m_strProgram);
    // An existing target gives way to a new file with the mode asked for, whatever the umask.
    ::chmod(strTarget.c_str(), 0666);
    // With no umask in the way, the mode seen below is the one the function asks for. The old
    // target was 0666, so 0644 also shows that the file was not reused.
    mode_t uMask = ::umask(0);
    ASSERT_EQ(PACKET_UnpackFile(strPkg.c_str(), dir.get()[3].FileOffset, dir.get()[3].FileLength, strTarget.c_str()),
              0);
    EXPECT_EQ(testenv::ReadFile(strTarget), m_strKernel);
    struct stat st {};
    ASSERT_EQ(::stat(strTarget.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // The optional last argument is the mode of the new file; without it the calls above get 0644.
    ASSERT_EQ(PACKET_UnpackFile(strPkg.c_str(), 0x1000, 10, (m_strDir + "/new").c_str(), 0700), 0);
    ::umask(uMask);
    ASSERT_EQ(::stat((m_strDir + "/new").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // Length 0 gives an empty file; data running past the end stop there, successfully.
    ASSERT_EQ(PACKET_UnpackFile(strPkg.c_str(), 0x1000, 0, strTarget.c_str()), 0);
    EXPECT_EQ(testenv::ReadFile(strTarget), "");
    // The program is the last image, so a length far past the end still gives exactly its bytes.
    ASSERT_EQ(PACKET_UnpackFile(strPkg.c_str(), dir.get()[4].FileOffset, 0xFFFFFFFFu, strTarget.c_str()), 0);
    EXPECT_EQ(testenv::ReadFile(strTarget), m_strProgram);
    // Offset plus length passes 2^31, and the package ends long before it: nothing is read, the
    // target is empty and the call succeeds.
    ASSERT_EQ(PACKET_UnpackFile(strPkg.c_str(), 0x7FFFFFF0u, 100, strTarget.c_str()), 0);
    EXPECT_EQ(testenv::ReadFile(strTarget), "");
}

// The program extracts to fixed names in /tmp, where another user may have been first: neither
// a link nor a file of theirs is written to; the target is a new file of root's, closed to others.
TEST_F(Packet, UnpackToTmpUsesNothingAnotherUserPlanted)
{
    SKIP_WITHOUT_OTHER_USER();
    std::string strPkg;
    DirPtr dir = MakeAndRead(&strPkg);
    ASSERT_TRUE(dir);
    const std::string strTarget = "/tmp/unpacked.bin";
    struct Case {
        const char *pszWhat;
        std::string strPlant;
    };
    for (const Case &c :
         {Case{"a link to a file of root", "ln -s /var/victim " + strTarget},
          Case{"a file of theirs, open to all", "echo theirs > " + strTarget + "; chmod 666 " + strTarget},
          Case{"a directory of theirs", "mkdir " + strTarget + "; touch " + strTarget + "/f"}}) {
        SCOPED_TRACE(c.pszWhat);
        testenv::WriteFile("/var/victim", "root's own\n", 0600);
        // Root's file from the turn before has to go first, since another user cannot replace it
        // in a sticky /tmp.
        ASSERT_EQ(std::system(("rm -rf " + strTarget).c_str()), 0);
        ASSERT_EQ(testenv::RunAsNobody(c.strPlant), 0);
        ASSERT_EQ(
            PACKET_UnpackFile(strPkg.c_str(), dir.get()[3].FileOffset, dir.get()[3].FileLength, strTarget.c_str()), 0);
        EXPECT_EQ(testenv::ReadFile("/var/victim"), "root's own\n");
        // Type, owner and mode: a regular file of uid 0 in place of the planted link, file or
        // directory.
        EXPECT_EQ(testenv::FileKind(strTarget), "file 0 644");
        // Compared as a truth value, so a mismatch does not print 5000 bytes of pattern.
        EXPECT_TRUE(testenv::ReadFile(strTarget) == m_strKernel);
    }
    ::unlink(strTarget.c_str());
}

// The package tool writes where its user says: an existing target is truncated and keeps its
// permission bits, a new one gets all the bits the umask leaves.
TEST_F(Packet, UnpackIntoACallersFile)
{
    std::string strPkg;
    DirPtr dir = MakeAndRead(&strPkg);
    ASSERT_TRUE(dir);
    std::string strTarget = m_strDir + "/out";
    // 0600 differs from the 0644 that PACKET_UnpackFile would give, so keeping it shows that the
    // file was opened and not replaced.
    testenv::WriteFile(strTarget, "old", 0600);
    ASSERT_EQ(PACKET_UnpackInto(strPkg.c_str(), dir.get()[3].FileOffset, dir.get()[3].FileLength, strTarget.c_str()),
              0);
    EXPECT_TRUE(testenv::ReadFile(strTarget) == m_strKernel);
    struct stat st {};
    ASSERT_EQ(::stat(strTarget.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Without a umask the requested bits appear in full, here 0777.
    mode_t uMask = ::umask(0);
    ASSERT_EQ(PACKET_UnpackInto(strPkg.c_str(), 0x1000, 10, (m_strDir + "/new").c_str()), 0);
    ::umask(uMask);
    ASSERT_EQ(::stat((m_strDir + "/new").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0777u);
}

TEST_F(Packet, UnpackFailures)
{
    std::string strPkg = Make("Program.bin");
    struct CASE_S {
        std::string strPkg;
        std::string strTarget;
        std::string strOutput;
    };
    // The third case names a directory as package, which opens but cannot be read. Writing to
    // /dev/full fails with "no space left", which stands in for a full disk.
    const CASE_S aCases[] = {
        {m_strDir + "/missing", m_strDir + "/t1", "Get Binfile: " + m_strDir + "/missing failed\n"},
        {strPkg, m_strDir + "/no/such/dir", "open pszUnpackFileName file:" + m_strDir + "/no/such/dir. fail\n"},
        {m_strDir, m_strDir + "/t2", "read bin file fail\n"},
        {strPkg, "/dev/full", "write new file fail\n"},
    };
    for (const auto &c : aCases) {
        // PACKET_UnpackFile has one parameter more, so a lambda drops it; the plus sign turns the
        // lambda into a plain function pointer, giving both list elements the same type.
        for (auto pfnUnpack :
             {PACKET_UnpackInto, +[](const char *pszBin, std::uint32_t ulOff, std::uint32_t ulLen, const char *pszTo) {
                  return PACKET_UnpackFile(pszBin, ulOff, ulLen, pszTo);
              }}) {
            // A device node is never a target of the program's own extraction, which removes what
            // is at the name first.
            if (c.strTarget == "/dev/full" && pfnUnpack != PACKET_UnpackInto) {
                continue;
            }
            int iRet = 0;
            std::string strOut =
                testenv::CaptureStdout([&] { iRet = pfnUnpack(c.strPkg.c_str(), 0x1000, 5000, c.strTarget.c_str()); });
            EXPECT_EQ(iRet, -1) << c.strOutput;
            EXPECT_EQ(strOut, c.strOutput);
        }
    }
}

TEST(PacketHead, FieldsAreSplitInPlaceAndCut)
{
    struct CASE_S {
        std::string strHead;
        int iFields;
        std::string strInner, strUnnamed, strPub, strCrc;
    };
    // Two separators in a row make an empty field that still counts, and an empty head counts as
    // one field. Text after the fourth separator is dropped. Fields that are too long are cut to
    // 128, 32 and 16 characters without an error.
    const CASE_S aCases[] = {
        {"I1$u$B3601P06$12345", 4, "I1", "u", "B3601P06", "12345"},
        {"all inner", 1, "all inner", "", "", ""},
        {"I$$P", 3, "I", "", "P", ""},
        {"I$U$P$1$extra$more", 4, "I", "U", "P", "1"},
        {"", 1, "", "", "", ""},
        {std::string(200, 'i') + "$" + std::string(40, 'u'), 2, std::string(128, 'i'), std::string(32, 'u'), "", ""},
        {"I$U$P$" + std::string(20, '7'), 4, "I", "U", "P", std::string(16, '7')},
    };
    for (const auto &c : aCases) {
        // Zeroed for each case, so the text ends in a NUL; the longest one has 241 characters and
        // fits.
        char szHead[256] = {};
        std::memcpy(szHead, c.strHead.data(), c.strHead.size());
        PACKET_HEAD_FIELDS_S st;
        PACKET_SplitHead(szHead, sizeof(szHead), &st);
        EXPECT_EQ(st.iFieldCount, c.iFields) << c.strHead;
        EXPECT_EQ(st.szInnerVersion, c.strInner) << c.strHead;
        EXPECT_EQ(st.szUnnamed, c.strUnnamed) << c.strHead;
        EXPECT_EQ(st.szPubVersion, c.strPub) << c.strHead;
        EXPECT_EQ(st.szCrcSum, c.strCrc) << c.strHead;
        // The first separator has become a NUL, so the buffer now reads as the first field, here
        // in full length and not cut to 128.
        EXPECT_EQ(std::string(szHead), c.strHead.substr(0, c.strHead.find('$'))) << "split in place";
    }
    // A head area without any NUL is cut at its end, never read past it.
    char szFull[256];
    std::memset(szFull, 'x', sizeof(szFull));
    PACKET_HEAD_FIELDS_S st;
    PACKET_SplitHead(szFull, sizeof(szFull), &st);
    // The last byte of the area is overwritten with a NUL, leaving 255 characters of text.
    EXPECT_EQ(strnlen(szFull, sizeof(szFull)), 255u);
    EXPECT_EQ(std::string(st.szInnerVersion), std::string(128, 'x'));
}

TEST(PacketHead, CrcSumIsSignedDecimalCutTo32Bits)
{
    struct CASE_S {
        const char *pszText;
        std::uint32_t ulValue;
    };
    // The number is read as signed decimal up to the first other character, and its low 32 bits
    // are kept: "0x1F" stops after the 0, 4294967297 is 2^32 + 1 and gives 1, and -4294967295
    // wraps to 1 as well. The sixteen nines are as long as the field can be after
    // PACKET_SplitHead: 0x2386F26FC0FFFF leaves 0x6FC0FFFF.
    const CASE_S aCases[] = {
        {"4294967295", 0xFFFFFFFFu},
        {"-1", 0xFFFFFFFFu},
        {"0x1F", 0u},
        {"", 0u},
        {"  42abc", 42u},
        {"+7", 7u},
        {"4294967296", 0u},
        {"4294967297", 1u},
        {"58124007", 0x0376E6E7u},
        {"-4294967295", 1u},
        {"9999999999999999", 0x6FC0FFFFu},
        {"abc", 0u},
    };
    for (const auto &c : aCases) {
        EXPECT_EQ(PACKET_CrcSumValue(c.pszText), c.ulValue) << c.pszText;
    }
}
