/*
 * Checks where a package is fetched to and installed from, whether its file system is a RAM one,
 * whether it must be moved, and how its directory is cut from its path. Return values and printed
 * messages are compared together, with standard output captured around each call that may print.
 * The file system tests mount tmpfs and ramfs under a fresh directory, so they need the right to
 * mount. Expected messages are compared in full or by a telling part, so a change of wording in
 * the package code shows up here.
 */
#include "package/binpath.h"
#include "test_env.h"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>

namespace {

// The return value leaves the lambda through iRet, because the capture itself returns only the
// printed text, which replaces whatever *pstrOut held.
int IsRamFs(const std::string &strPath, std::string *pstrOut)
{
    int iRet = 0;
    *pstrOut = testenv::CaptureStdout([&] { iRet = UPDATE_IsRamFs(strPath.c_str()); });
    return iRet;
}

// A fresh file system of the type at DIR/NAME, or an empty string when it cannot be mounted.
std::string MountFs(const std::string &strDir, const char *pszType)
{
    // The directory is named after the type, so tmpfs and ramfs can be mounted side by side under
    // one strDir.
    std::string strMount = strDir + "/" + pszType;
    ::mkdir(strMount.c_str(), 0755);
    return ::mount("none", strMount.c_str(), pszType, 0, nullptr) == 0 ? strMount : "";
}

int NeedRelocate(const std::string &strPath, std::string *pstrOut)
{
    int iRet = 0;
    *pstrOut = testenv::CaptureStdout([&] { iRet = UPDATE_NeedRelocate(strPath.c_str()); });
    return iRet;
}

} // namespace

// Each row gives the name to ask the server for and the file to install. With the path flag and
// TFTP these differ: /fw/dir/Program.bin is fetched, /tmp/Program.bin is installed. Local and web
// packages are used where they lie.
TEST(BinPath, FetchNameAndPackagePathFromTheRequest)
{
    struct CASE_S {
        std::uint16_t usPathFlag;
        std::uint16_t usTrans;
        const char *pszRemote;
        const char *pszBin;
    };
    const CASE_S aCases[] = {
        {1, TRANS_TYPE_TFTP, "/fw/dir/Program.bin", "/tmp/Program.bin"},
        {1, TRANS_TYPE_FTP, "/fw/dir/Program.bin", "/tmp/Program.bin"},
        {1, TRANS_TYPE_TFTP2, "/fw/dir/Program.bin", "/tmp/Program.bin"},
        {1, TRANS_TYPE_LOCAL, "/fw/dir/Program.bin", "/fw/dir/Program.bin"},
        {1, TRANS_TYPE_WEB, "/fw/dir/Program.bin", "/fw/dir/Program.bin"},
        // A download lands in /tmp/Program.bin: that file is checked and installed, -path or not.
        {1, TRANS_TYPE_CLOUD, "/tmp/Program.bin", "/tmp/Program.bin"},
        {0, TRANS_TYPE_CLOUD, "/tmp/Program.bin", "/tmp/Program.bin"},
        {0, TRANS_TYPE_TFTP, "Program.bin", "/tmp/Program.bin"},
        {0, TRANS_TYPE_FTP, "Program.bin", "/tmp/Program.bin"},
        {0, TRANS_TYPE_LOCAL, "Program.bin", "/tmp/Program.bin"},
    };
    for (const auto &c : aCases) {
        UPDATE_PARAM_S stParam{};
        stParam.usPathFlag = c.usPathFlag;
        stParam.usTransType = c.usTrans;
        // Set in every row, so the rows with flag 0 also show that the path is then ignored.
        UPDATE_CopyField(stParam.szPath, "/fw/dir");
        char szRemote[UPDATE_BIN_PATH_SIZE];
        char szBin[UPDATE_BIN_PATH_SIZE];
        UPDATE_GetBinPath(&stParam, szRemote, szBin);
        EXPECT_STREQ(szRemote, c.pszRemote) << c.usPathFlag << "/" << c.usTrans;
        EXPECT_STREQ(szBin, c.pszBin) << c.usPathFlag << "/" << c.usTrans;
    }
    // A path that fills its field is cut to the buffer, never overrun.
    UPDATE_PARAM_S stParam{};
    stParam.usPathFlag = 1;
    stParam.usTransType = TRANS_TYPE_LOCAL;
    // The directory alone fills the buffer: 511 characters and the terminator remain, with no room
    // for the file name, and both results are the same.
    UPDATE_CopyField(stParam.szPath, std::string(600, 'd'));
    char szRemote[UPDATE_BIN_PATH_SIZE];
    char szBin[UPDATE_BIN_PATH_SIZE];
    UPDATE_GetBinPath(&stParam, szRemote, szBin);
    EXPECT_EQ(std::string(szRemote), std::string(511, 'd'));
    EXPECT_STREQ(szBin, szRemote);
}

TEST(BinPath, RamFileSystems)
{
    std::string strOut;
    std::string strDir = testenv::MakeTempDir("ramfs");
    std::string strTmpfs = MountFs(strDir, "tmpfs");
    ASSERT_NE(strTmpfs, "") << "tmpfs: " << std::strerror(errno);
    testenv::WriteFile(strTmpfs + "/Program.bin", "x");
    EXPECT_EQ(IsRamFs(strTmpfs + "/Program.bin", &strOut), 1);
    EXPECT_EQ(strOut, "");
    ::umount(strTmpfs.c_str());

    // A file that exists on a file system of another kind gives 0 and names the type found; the
    // missing file below also gives 0, but with the system's error text.
    EXPECT_EQ(IsRamFs("/proc/self/status", &strOut), 0);
    EXPECT_EQ(strOut, "update file /proc/self/status in fs 0x9fa0 (neither 0x1021994 nor 0x858458f6).\n");

    EXPECT_EQ(IsRamFs(strDir + "/missing", &strOut), 0);
    EXPECT_EQ(strOut, "update check fs of file " + strDir + "/missing error No such file or directory.\n");

    // ramfs has a magic number with the top bit set: a signed file system type must still match.
    std::string strRam = MountFs(strDir, "ramfs");
    // The tmpfs checks above have already run, so a kernel or sandbox without ramfs skips only the
    // rest.
    if (strRam.empty()) {
        GTEST_SKIP() << "ramfs not mountable here: " << std::strerror(errno);
    }
    testenv::WriteFile(strRam + "/Program.bin", "x");
    EXPECT_EQ(IsRamFs(strRam + "/Program.bin", &strOut), 1);
    EXPECT_EQ(strOut, "");
    ::umount(strRam.c_str());
}

TEST(BinPath, NeedRelocate)
{
    std::string strOut;
    // The fetched package's own place is never examined (it does not even exist here).
    EXPECT_EQ(NeedRelocate("/tmp/Program.bin", &strOut), 0);
    EXPECT_EQ(strOut, "");
    std::string strDir = testenv::MakeTempDir("reloc");
    std::string strTmpfs = MountFs(strDir, "tmpfs");
    ASSERT_NE(strTmpfs, "") << "tmpfs: " << std::strerror(errno);
    testenv::WriteFile(strTmpfs + "/Program.bin", "x");
    // A package already on a RAM file system can stay where it is, so the answer is 0.
    EXPECT_EQ(NeedRelocate(strTmpfs + "/Program.bin", &strOut), 0);
    ::umount(strTmpfs.c_str());
    EXPECT_EQ(NeedRelocate("/proc/self/status", &strOut), 1);
    EXPECT_NE(strOut.find("in fs 0x9fa0"), std::string::npos);
    // When the file system cannot be determined, the answer is to relocate, the same as for a file
    // system of the wrong kind.
    EXPECT_EQ(NeedRelocate(strDir + "/missing/Program.bin", &strOut), 1);
    EXPECT_NE(strOut.find("error No such file or directory"), std::string::npos);
}

// The cut is made at the first "Program.bin" in the path, wherever it stands:
// /a/Program.bin/b/Program.bin gives /a/, and a longer name such as Program.binX matches too. The
// match is case-sensitive, and a bare name gives ".".
TEST(BinPath, BinDir)
{
    struct CASE_S {
        std::string strPath;
        std::uint32_t ulSize;
        int iWant;
        std::string strDir;
        std::string strOut;
    };
    // These two sit on either side of the limit: 511 characters and the terminator just fill 512
    // bytes, while 512 characters are one too many.
    const std::string strLong511 = "/" + std::string(510, 'a');
    const std::string strLong512 = "/" + std::string(511, 'a');
    // Sizes are tried at their edges. "/mnt/usb/" has 9 characters, so 10 bytes suffice, while 9
    // fail with "size 9, max 8". Sizes 0 and 1 fail without a message, and 2 is enough for ".".
    const CASE_S aCases[] = {
        {"/mnt/usb/Program.bin", 512, 0, "/mnt/usb/", ""},
        {"Program.bin", 512, 0, ".", ""},
        {"/Program.bin", 512, 0, "/", ""},
        {"/a/Program.bin/b/Program.bin", 512, 0, "/a/", ""},
        {"/a/Program.bin.old", 512, 0, "/a/", ""},
        {"/a/Program.binX", 512, 0, "/a/", ""},
        {"/a/program.bin", 512, -1, "", "update invalid bin file /a/program.bin (no Program.bin).\n"},
        {"/mnt/usb/Program.bin", 1, -1, "", ""},
        {"/mnt/usb/Program.bin", 0, -1, "", ""},
        {"Program.bin", 2, 0, ".", ""},
        {"/mnt/usb/Program.bin", 9, -1, "",
         "update invalid bin file /mnt/usb/Program.bin (unexpected size 9, max 8).\n"},
        {"/mnt/usb/Program.bin", 10, 0, "/mnt/usb/", ""},
        {strLong511 + "Program.bin", 512, 0, strLong511, ""},
        {strLong512 + "Program.bin", 512, -1, "",
         "update invalid bin file " + strLong512 + "Program.bin (unexpected size 512, max 511).\n"},
    };
    for (const auto &c : aCases) {
        char szDir[600];
        // The fill makes a write past ulSize visible. The buffer is larger than the biggest size
        // tried, 512, so the byte at that index exists and still holds the fill.
        std::memset(szDir, '#', sizeof(szDir));
        szDir[sizeof(szDir) - 1] = '\0';
        int iRet = 0;
        std::string strOut =
            testenv::CaptureStdout([&] { iRet = UPDATE_GetBinDir(c.strPath.c_str(), szDir, c.ulSize); });
        EXPECT_EQ(iRet, c.iWant) << c.strPath.substr(0, 40) << " " << c.ulSize;
        EXPECT_EQ(strOut, c.strOut) << c.strPath.substr(0, 40);
        // After a failure the buffer's content is left open, so the directory is compared only on
        // success.
        if (c.iWant == 0) {
            EXPECT_EQ(szDir, c.strDir) << c.strPath.substr(0, 40);
        }
        // Nothing is written beyond the given size.
        EXPECT_EQ(szDir[c.ulSize], '#') << c.strPath.substr(0, 40);
    }
}
