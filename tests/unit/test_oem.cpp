#include "custom/oem.h"
#include "test_env.h"
#include "update_log.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace testenv;

namespace {

// The archive lies in a directory of root's alone, as the installation puts it (the run's
// private directory); its items land beside it.
const std::string kDir = MakeTempDir("run");
// Built from kDir, so it must stay below it: globals of one source file are initialised in the
// order of their definitions.
const std::string kZip = kDir + "/custom.zip";
const std::string kLog = "/var/log/update.log";
// The form in which StandinCalls() reports a call: the program name, then its arguments, each in
// brackets. An argument split at the wrong place would therefore show.
const std::string kLogoCall = "flash_tool [w] [/tmp/bootlogo_non.gz]";
const std::string kResCall = "flash_tool [w] [/tmp/res_compress.tar.gz]";
// The archive's items land in the run's private directory.
std::string Oem()
{
    return kDir + "/oem";
}
// The tool is given manuinfoTmp.txt, a name that no archive here contains. EveryItemAppliedInOrder
// checks that it holds the text of manuinfo.txt.
std::string ManuCall()
{
    return "loadtools [" + Oem() + "/manuinfoTmp.txt] [ManuInfo]";
}
std::string CfgCall()
{
    return "loadtools [" + Oem() + "/cfginfo.txt] [CfgInfo]";
}

// Going through a shell gives the callers globs, && and redirections, but quoting is left to them.
// The clean-up calls ignore the result, so a failed rm shows up at the earliest in a later check.
int Sh(const std::string &strCmd, std::string *pstrOut = nullptr)
{
    return RunProgram({"/bin/sh", "-c", strCmd}, pstrOut);
}

// Files (relative path, content) zipped from a scratch directory as kZip.
void MakeZip(const std::vector<std::pair<std::string, std::string>> &files, const std::string &strZipOpts = "")
{
    // A new scratch directory per call keeps the files of an earlier archive out of this one.
    std::string strDir = MakeTempDir("oemsrc");
    for (const auto &[strName, strData] : files) {
        std::string strPath = strDir + "/" + strName;
        // Names may lie several levels deep: oem/a..b/c needs oem/a..b before the file can be
        // written.
        Sh("mkdir -p \"$(dirname '" + strPath + "')\"");
        WriteFile(strPath, strData);
    }
    std::string strOut;
    // Zipping "." from inside the scratch directory stores relative names such as oem/res.zip. zip
    // adds to an archive that exists, so kZip must be gone beforehand if it is to hold just these
    // files. A failed ASSERT leaves this helper, not the test that called it.
    ASSERT_EQ(Sh("cd " + strDir + " && zip -qr " + strZipOpts + " " + kZip + " .", &strOut), 0) << strOut;
}

struct RAW_ENTRY_S {
    std::string strName;
    // The full Unix mode, file type included: 0100644 is a regular file with permissions 0644.
    unsigned uiMode; // 0120777 marks a symbolic link
    std::string strUnicodeName = {}; // a Unicode path extra field when not empty
};

// An archive with names and records zip itself would not store.
void MakeRawZip(const std::vector<RAW_ENTRY_S> &entries)
{
    // Python's zipfile stores a name like ../var/escape1 as it is given. System 3 means Unix,
    // which makes the upper 16 bits of the attributes count as the mode, and the data of a link
    // entry is the link's target. The extra field's size is one version byte, four CRC bytes and
    // the name: 5 + 14 = 19 for ../var/escape5. Its CRC is that of the plain name, since a reader
    // ignores the field when the two do not match.
    std::string strScript =
        "import struct, sys, zipfile, zlib\n"
        "z = zipfile.ZipFile(sys.argv[1], 'w')\n"
        "a = sys.argv[2:]\n"
        "for name, mode, upath in zip(a[0::3], a[1::3], a[2::3]):\n"
        "    i = zipfile.ZipInfo(name)\n"
        "    i.create_system = 3\n"
        "    i.external_attr = int(mode, 8) << 16\n"
        "    if upath:\n"
        "        u = upath.encode()\n"
        "        i.extra = struct.pack('<HHBI', 0x7075, 5 + len(u), 1, zlib.crc32(name.encode())) + u\n"
        "    z.writestr(i, '/etc/passwd' if int(mode, 8) == 0o120777 else 'data of ' + name)\n"
        "z.close()\n";
    std::vector<std::string> args = {"python3", "-c", strScript, kZip};
    for (const RAW_ENTRY_S &e : entries) {
        char szMode[16];
        // The script reads the mode back with int(mode, 8), so it travels as octal digits: 0120777
        // becomes "120777".
        std::snprintf(szMode, sizeof(szMode), "%o", e.uiMode);
        args.push_back(e.strName);
        args.push_back(szMode);
        // Pushed for entries without a Unicode name as well: the script walks its arguments in
        // steps of three, and a gap would shift the entries after it.
        args.push_back(e.strUnicodeName);
    }
    std::string strOut;
    ASSERT_EQ(RunProgram(args, &strOut), 0) << strOut;
}

// Logged() searches the copy of the log that the last Load() took, so it must be called after
// Load(), and in a loop it sees the current case alone.
class OemTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The escape* names are those the climbing entries would create. A leftover from an
        // earlier run would look like a fresh escape to the tests that list /var and /tmp.
        Sh("rm -rf " + Oem() + " /tmp/bootlogo_non.gz /tmp/res_compress.tar.gz " + kZip +
           " /tmp/manuinfo.txt "
           "/var/escape* /tmp/escape*");
        WriteFile(kLog, "");
        // In the looping tests the first case calls SetUp on top of the framework's own call, so
        // opening a log that is already open has to succeed too.
        ASSERT_EQ(UPDATE_OpenLog(kLog.c_str()), 0);
        ClearStandinCalls();
        // The tests that expect the tools to succeed run with -1; the failing ones set a real exit
        // code after this point.
        SetStandinExit("flash_tool", -1);
        SetStandinExit("loadtools", -1);
    }
    void TearDown() override
    {
        UPDATE_CloseLog();
        SetStandinExit("flash_tool", -1);
        SetStandinExit("loadtools", -1);
    }
    int Load()
    {
        int iRet = 0;
        m_strConsole = CaptureStdout([&] { iRet = UPDATE_LoadCustom(kZip.c_str()); });
        // Read while the log is still open, as TearDown closes it later. A message must have
        // reached the file by the time UPDATE_LoadCustom returns.
        m_strLog = ReadFile(kLog);
        return iRet;
    }
    bool Logged(const std::string &strText) const
    {
        // A plain substring search: a text ending in a newline also pins the end of the message,
        // one without it leaves the rest open.
        return m_strLog.find(strText) != std::string::npos;
    }

    std::string m_strConsole;
    std::string m_strLog;
};

// The four contents differ, so a mix-up between items shows. "logo bytes" is also searched for in
// the raw archive by ArchiveThatCannotBeUnpacked, and res.zip is deliberately no real zip file, as
// it is passed on without being opened.
const std::vector<std::pair<std::string, std::string>> kAllItems = {
    {"oem/manuinfo.txt", "MODEL:X\nDEVICE_SERIAL_NUMBER:0000\n"},
    {"oem/cfginfo.txt", "@@\r\nE_CONFIG_VER:1.00\r\n$$\r\n"},
    {"oem/bootlogo_non.gz", "logo bytes"},
    {"oem/res.zip", "resource bytes"},
};

} // namespace

TEST_F(OemTest, OnlyALogo)
{
    MakeZip({{"oem/bootlogo_non.gz", "logo bytes"}});
    EXPECT_EQ(Load(), 0);
    EXPECT_EQ(StandinCalls(), std::vector<std::string>{kLogoCall});
    EXPECT_EQ(ReadFile("/tmp/bootlogo_non.gz"), "logo bytes");
    // The logo is moved to /tmp rather than copied, so nothing of it stays in the unpack
    // directory.
    EXPECT_FALSE(FileExists(Oem() + "/bootlogo_non.gz"));
    EXPECT_FALSE(FileExists("/tmp/res_compress.tar.gz"));
    // -n makes unzip keep files that exist, and input from /dev/null leaves it nobody to ask.
    // UnpackingKeepsExistingFilesAndNeverAsks checks the effect of both.
    EXPECT_TRUE(Logged("mkdir -p " + Oem() + ";unzip -n " + kZip + " -d " + kDir + " </dev/null .\n")) << m_strLog;
    EXPECT_TRUE(Logged("flash_tool w /tmp/bootlogo_non.gz\n"));
    // Three of the four items are missing from this archive, and that is no failure.
    EXPECT_FALSE(Logged("failed")) << m_strLog;
}

TEST_F(OemTest, FilesOutsideAnOemDirectoryAreSkipped)
{
    MakeZip({{"manuinfo.txt", "MODEL:X\n"}, {"res/res.zip", "r"}});
    EXPECT_EQ(Load(), 0);
    EXPECT_TRUE(StandinCalls().empty());
    // The directory is there although the archive has no oem/ entry, because the unpack command
    // starts with mkdir -p.
    EXPECT_TRUE(FileExists(Oem()));
    EXPECT_FALSE(FileExists(Oem() + "/manuinfoTmp.txt"));
    EXPECT_FALSE(Logged("failed")) << m_strLog;
}

TEST_F(OemTest, EveryItemAppliedInOrder)
{
    MakeZip(kAllItems);
    EXPECT_EQ(Load(), 0);
    // Comparing whole vectors checks the order and that no further call was made, not just that
    // these four occurred.
    EXPECT_EQ(StandinCalls(), (std::vector<std::string>{ManuCall(), CfgCall(), kLogoCall, kResCall}));
    EXPECT_EQ(ReadFile(Oem() + "/manuinfoTmp.txt"), "MODEL:X\nDEVICE_SERIAL_NUMBER:0000\n");
    // Unlike the logo, res.zip stays where it was unpacked; the flash tool gets a tar file made
    // from it.
    EXPECT_TRUE(FileExists(Oem() + "/res.zip"));
    // The flash tool gets res.zip under its plain name, packed with gzip.
    std::string strList;
    ASSERT_EQ(RunProgram({"tar", "tzf", "/tmp/res_compress.tar.gz"}, &strList), 0);
    EXPECT_EQ(strList, "res.zip\n");
    std::string strData;
    ASSERT_EQ(RunProgram({"tar", "xzOf", "/tmp/res_compress.tar.gz", "res.zip"}, &strData), 0);
    EXPECT_EQ(strData, "resource bytes");
    EXPECT_TRUE(Logged("flash_tool w /tmp/res_compress.tar.gz\n"));
    EXPECT_FALSE(Logged("failed")) << m_strLog;
}

// The logo and the resource pack the flash tool is given sit under fixed names in /tmp: what
// another user put there first is replaced, never written through or moved into.
TEST_F(OemTest, FlashToolFilesReplaceWhatAnotherUserPlanted)
{
    SKIP_WITHOUT_OTHER_USER();
    WriteFile("/var/victim", "root's own\n", 0600);
    // The link would lead a plain write to /var/victim, and the directory would make a plain mv
    // put the logo inside it. Planted after SetUp, which clears both names.
    ASSERT_EQ(RunAsNobody("ln -s /var/victim /tmp/res_compress.tar.gz && mkdir /tmp/bootlogo_non.gz"), 0);
    MakeZip(kAllItems);
    EXPECT_EQ(Load(), 0);
    EXPECT_EQ(ReadFile("/var/victim"), "root's own\n");
    EXPECT_EQ(FileKind("/tmp/res_compress.tar.gz"), "file 0 644");
    // The first seven characters cover the type and the owner; the mode of the logo is not pinned
    // here.
    EXPECT_EQ(FileKind("/tmp/bootlogo_non.gz").substr(0, 7), "file 0 ");
    EXPECT_EQ(ReadFile("/tmp/bootlogo_non.gz"), "logo bytes");
    std::string strData;
    ASSERT_EQ(RunProgram({"tar", "xzOf", "/tmp/res_compress.tar.gz", "res.zip"}, &strData), 0);
    EXPECT_EQ(strData, "resource bytes");
}

// Another user's /tmp/oem, with items of theirs in it, is neither unpacked into nor read.
TEST_F(OemTest, AnotherUsersOemDirectoryIsNotUsed)
{
    SKIP_WITHOUT_OTHER_USER();
    Sh("rm -rf /tmp/oem");
    ASSERT_EQ(RunAsNobody("mkdir /tmp/oem && echo MODEL:planted > /tmp/oem/manuinfo.txt && "
                          "echo planted > /tmp/oem/cfginfo.txt && chmod -R 777 /tmp/oem"),
              0);
    MakeZip({{"oem/bootlogo_non.gz", "logo bytes"}});
    EXPECT_EQ(Load(), 0);
    // The planted manuinfo.txt and cfginfo.txt would have added two loadtools calls.
    EXPECT_EQ(StandinCalls(), std::vector<std::string>{kLogoCall});
    EXPECT_EQ(ReadFile("/tmp/oem/manuinfo.txt"), "MODEL:planted\n");
    EXPECT_FALSE(FileExists("/tmp/oem/bootlogo_non.gz"));
    // SetUp does not clear /tmp/oem, so the test removes it itself.
    Sh("rm -rf /tmp/oem");
}

TEST_F(OemTest, FailingItemsDoNotStopTheNext)
{
    MakeZip(kAllItems);
    SetStandinExit("flash_tool", 1);
    SetStandinExit("loadtools", 5);
    // Failures of single items go to the log and leave the return value at 0.
    EXPECT_EQ(Load(), 0);
    EXPECT_EQ(StandinCalls(), (std::vector<std::string>{ManuCall(), CfgCall(), kLogoCall, kResCall}));
    EXPECT_TRUE(Logged("UPDATE_LoadManuInfo failed.\n"));
    EXPECT_TRUE(Logged("UPDATE_LoadCfgInfo failed.\n"));
    // Both flash_tool items are logged under the same function name, so the file name is what
    // tells them apart.
    EXPECT_TRUE(Logged("UPDATE_LoadLogoFile bootlogo_non.gz failed.\n"));
    EXPECT_TRUE(Logged("UPDATE_LoadLogoFile res.zip failed.\n"));
    std::string strList;
    ASSERT_EQ(RunProgram({"tar", "tzf", "/tmp/res_compress.tar.gz"}, &strList), 0);
    EXPECT_EQ(strList, "res.zip\n");
}

TEST_F(OemTest, ArchiveThatCannotBeUnpacked)
{
    struct CASE {
        const char *pszName;
        bool bRefusedBeforeUnpack; // unzip does not even start
    };
    for (const CASE &c : {CASE{"not a zip archive", true}, CASE{"damaged data", false}, CASE{"missing", true}}) {
        SCOPED_TRACE(c.pszName);
        // Clears what the case before left, above all kZip, which the "missing" case needs to be
        // absent.
        SetUp();
        std::string strName = c.pszName;
        if (strName == "not a zip archive") {
            // The first four bytes are the signature of a zip local file header, so the file
            // starts like an archive but has no end record.
            WriteFile(kZip, "PK\003\004 this is not really an archive\n");
        } else if (strName == "damaged data") {
            // -0 stores the data uncompressed, so the logo's text can be found in the archive and
            // altered. The entry list stays intact and passes the check, and unzip then finds that
            // the CRC of the changed data does not match.
            MakeZip(kAllItems, "-0");
            std::string strData = ReadFile(kZip);
            std::size_t ulPos = strData.find("logo bytes");
            ASSERT_NE(ulPos, std::string::npos);
            strData[ulPos] = 'L';
            WriteFile(kZip, strData);
        }
        int iRet = Load();
        // For damaged data just a non-zero result is required; a refusal before unpacking gives -1
        // exactly.
        EXPECT_NE(iRet, 0);
        if (c.bRefusedBeforeUnpack) {
            EXPECT_EQ(iRet, -1);
            EXPECT_FALSE(FileExists(Oem()));
        }
        EXPECT_TRUE(Logged("tar file " + kZip + " failed.\n")) << m_strLog;
        // With damaged data the other items may already be unpacked, yet none of them is applied.
        EXPECT_TRUE(StandinCalls().empty());
        EXPECT_FALSE(Logged("UPDATE_LoadManuInfo file"));
        EXPECT_FALSE(FileExists("/tmp/bootlogo_non.gz"));
        TearDown();
    }
}

TEST_F(OemTest, EntriesThatWouldLeaveTheDirectoryAreRefused)
{
    struct CASE {
        const char *pszName;
        std::vector<RAW_ENTRY_S> entries;
        std::string strLogged;
    };
    // oem/../../var/escape2 goes down one level and up two, ending above the unpack directory.
    // oem/.. stays within it and is refused all the same, since a ".." component is enough. The
    // link is refused for its type although its name is harmless, and oem/fine because its extra
    // field names another path, which an unpacker may prefer.
    const std::vector<CASE> cases = {
        {"parent directory",
         {{"oem/bootlogo_non.gz", 0100644}, {"../var/escape1", 0100644}},
         "unsafe entry ../var/escape1 in " + kZip + ".\n"},
        {"parent inside the path", {{"oem/../../var/escape2", 0100644}}, "unsafe entry oem/../../var/escape2"},
        {"trailing parent", {{"oem/..", 0100644}}, "unsafe entry oem/.."},
        {"backslash parent", {{"oem\\..\\..\\var\\escape3", 0100644}}, "unsafe entry oem\\..\\..\\var\\escape3"},
        {"absolute path", {{"/var/escape4", 0100644}}, "unsafe entry /var/escape4"},
        {"symbolic link", {{"oem/res.zip", 0120777}}, "link entry oem/res.zip"},
        {"Unicode path field", {{"oem/fine", 0100644, "../var/escape5"}}, "unsafe entry oem/fine"},
    };
    for (const CASE &c : cases) {
        SCOPED_TRACE(c.pszName);
        SetUp();
        MakeRawZip(c.entries);
        EXPECT_EQ(Load(), -1);
        EXPECT_TRUE(Logged(c.strLogged)) << m_strLog;
        EXPECT_TRUE(Logged("tar file " + kZip + " failed.\n"));
        EXPECT_TRUE(StandinCalls().empty());
        // One bad entry rejects the whole archive: in the first case the ordinary logo in front of
        // it is not unpacked either.
        EXPECT_FALSE(FileExists(Oem()));
        std::string strFound;
        // grep fails when it finds nothing, which is the good outcome here, so the output is
        // compared and not the exit status.
        Sh("ls /var /tmp | grep escape", &strFound);
        EXPECT_EQ(strFound, "");
        TearDown();
    }
}

// Archives whose end record or local headers tell another story than the entries checked.
TEST_F(OemTest, ArchivesThatHideEntriesAreRefused)
{
    // A safe entry, a link and one that climbs out (or two safe ones); then the records are changed.
    const std::string strBuild = "import struct, sys, zipfile\n"
                                 "case, out = sys.argv[1], sys.argv[2]\n"
                                 "z = zipfile.ZipFile(out, 'w')\n"
                                 "names = ['oem/bootlogo_non.gz', 'oem/res.zip', '../var/escape6']\n"
                                 "if case == 'hidden before':\n"
                                 "    names = ['oem/res.zip', '../var/escape6', 'oem/bootlogo_non.gz']\n"
                                 "if case in ('local name differs', 'count short'):\n"
                                 "    names = ['oem/bootlogo_non.gz', 'oem/cfginfo.txt', 'oem/x']\n"
                                 "for n in names:\n"
                                 "    i = zipfile.ZipInfo(n)\n"
                                 "    i.create_system = 3\n"
                                 "    i.external_attr = (0o120777 if n == 'oem/res.zip' else 0o100644) << 16\n"
                                 "    z.writestr(i, '/etc/passwd' if n == 'oem/res.zip' else 'data of ' + n)\n"
                                 "z.close()\n"
                                 "d = bytearray(open(out, 'rb').read())\n"
                                 "e = d.rfind(b'PK\\x05\\x06')\n"
                                 "if case in ('count of one', 'count short'):\n"
                                 "    struct.pack_into('<HH', d, e + 8, 1, 1)\n"
                                 "elif case == 'hidden before':\n"
                                 "    last = d.rfind(b'PK\\x01\\x02', 0, e)\n"
                                 "    struct.pack_into('<HHII', d, e + 8, 1, 1, e - last, last)\n"
                                 "elif case == 'local name differs':\n"
                                 "    n = d.find(b'oem/bootlogo_non.gz')  # the first is the local header's\n"
                                 "    d[n:n + 19] = b'../../var/escape7.x'\n"
                                 "open(out, 'wb').write(d)\n";
    struct CASE {
        // Also passed to the script as its case, so it must be spelt as there; an unknown name
        // would leave the records unchanged.
        const char *pszName;
        std::string strLogged;
    };
    // "count of one" sets both counts in the end record to 1 while a link follows as second entry.
    // "count short" does the same with harmless entries, leaving the count alone to object to.
    // "hidden before" makes the directory start at its last entry, so two lie in front of it.
    // "local name differs" overwrites 19 bytes with 19 others, so no offset moves, and the
    // directory still shows the harmless name.
    for (const CASE &c : {CASE{"count of one", "link entry oem/res.zip in " + kZip},
                          CASE{"count short", "holds 3 entries, its end record 1"},
                          CASE{"hidden before", "entries of " + kZip + " do not follow each other"},
                          CASE{"local name differs", "entry oem/bootlogo_non.gz in " + kZip + " has another name"}}) {
        SCOPED_TRACE(c.pszName);
        SetUp();
        std::string strOut;
        ASSERT_EQ(RunProgram({"python3", "-c", strBuild, c.pszName, kZip}, &strOut), 0) << strOut;
        EXPECT_EQ(Load(), -1);
        EXPECT_TRUE(Logged(c.strLogged)) << m_strLog;
        EXPECT_TRUE(Logged("tar file " + kZip + " failed.\n"));
        EXPECT_FALSE(FileExists(Oem()));
        EXPECT_TRUE(StandinCalls().empty());
        std::string strFound;
        Sh("ls /var /tmp | grep escape", &strFound);
        EXPECT_EQ(strFound, "");
        TearDown();
    }
}

TEST_F(OemTest, UnpackingKeepsExistingFilesAndNeverAsks)
{
    // An archive with an item beside oem/ that names a file of /tmp; an operator's terminal
    // that would answer "A" (all) to a question.
    MakeZip({{"oem/bootlogo_non.gz", "logo"}, {"busybox", "from the archive"}});
    // This file would be hit if items landed in /tmp; the one in kDir lies exactly where the
    // archive's busybox goes.
    WriteFile("/tmp/busybox", "the flash tool");
    WriteFile(kDir + "/busybox", "kept");
    int aiPipe[2];
    ASSERT_EQ(pipe(aiPipe), 0);
    ASSERT_EQ(write(aiPipe[1], "A\n", 2), 2);
    // With the writing end closed, a reader gets the two bytes and then end of file, so neither
    // unzip nor the read below can hang.
    close(aiPipe[1]);
    int iSavedIn = dup(STDIN_FILENO);
    dup2(aiPipe[0], STDIN_FILENO);
    int iRet = Load();
    // Standard input is put back before the checks, so a failing one cannot leave later tests with
    // the pipe.
    dup2(iSavedIn, STDIN_FILENO);
    close(iSavedIn);
    char acLeft[4] = {};
    // The pipe was standard input during Load(), so the answer is still in it if nobody read it.
    // After an error or end of file the text compared below is empty and the check fails.
    ssize_t n = read(aiPipe[0], acLeft, sizeof(acLeft));
    close(aiPipe[0]);
    EXPECT_EQ(iRet, 0);
    EXPECT_EQ(ReadFile("/tmp/busybox"), "the flash tool");
    EXPECT_EQ(ReadFile(kDir + "/busybox"), "kept");
    EXPECT_EQ(std::string(acLeft, n > 0 ? static_cast<std::size_t>(n) : 0), "A\n") << "unzip read the terminal";
    EXPECT_EQ(StandinCalls(), std::vector<std::string>{kLogoCall});
    unlink("/tmp/busybox");
}

TEST_F(OemTest, EntryCheckAcceptsOrdinaryArchives)
{
    // Dots inside names and zip64 records are fine.
    MakeZip({{"oem/..logo", "a"}, {"oem/res.zip", "r"}, {"oem/a..b/c", "c"}}, "-fz");
    // ..logo and a..b contain two dots, but no path component is exactly "..".
    EXPECT_EQ(UPDATE_CheckZipEntries(kZip.c_str()), 0);
    EXPECT_EQ(Load(), 0);
    EXPECT_EQ(ReadFile(Oem() + "/a..b/c"), "c");
    EXPECT_EQ(StandinCalls(), std::vector<std::string>{kResCall});

    // Data in front of the archive (a self-extracting stub) shifts the directory.
    Sh("rm -rf " + Oem() + " " + kZip);
    MakeZip({{"oem/bootlogo_non.gz", "logo"}});
    // The 17 bytes in front make the recorded offsets 17 too small, so the check has to work out
    // the shift and cannot take them as they stand.
    WriteFile(kZip, "#!/bin/sh\nexit 0\n" + ReadFile(kZip));
    EXPECT_EQ(UPDATE_CheckZipEntries(kZip.c_str()), 0);
    // The script opens kZip for writing from scratch, so the old archive need not be removed. The
    // climbing entry must still be found behind 100 bytes of other data.
    MakeRawZip({{"oem/x", 0100644}, {"../y", 0100644}});
    WriteFile(kZip, std::string(100, 'j') + ReadFile(kZip));
    EXPECT_EQ(UPDATE_CheckZipEntries(kZip.c_str()), -1);
}

TEST_F(OemTest, ItemsAbsentFromTheOemDirectory)
{
    Sh("mkdir -p " + Oem());
    // The item functions are called directly, without an archive. A missing file gives 0 and
    // starts no tool.
    EXPECT_EQ(UPDATE_LoadLogoFile("bootlogo_non.gz", Oem().c_str()), 0);
    EXPECT_EQ(UPDATE_LoadResFile("res.zip", Oem().c_str()), 0);
    EXPECT_TRUE(StandinCalls().empty());
    WriteFile(Oem() + "/res.zip", "r");
    SetStandinExit("flash_tool", 3);
    // The exit code of the flash tool comes back unchanged as the result.
    EXPECT_EQ(UPDATE_LoadResFile("res.zip", Oem().c_str()), 3);
    EXPECT_EQ(StandinCalls(), std::vector<std::string>{kResCall});
}
