#include "custom/manuinfo.h"
#include "test_env.h"
#include "update_log.h"

#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace testenv;

namespace {

using NvramRead = std::function<long(const char *pszPipeline, char *pszLine, std::size_t ulSize)>;

// These texts are the lookup keys of the fake, so they must equal the commands that the code runs,
// character for character.
const std::string kSerialCmd = "cat /proc/nvram | grep DEVICE_SERIAL_NUMBER";
const std::string kMacCmd = "cat /proc/nvram | grep MAC_ADDRESS";
const std::string kBoardCmd = "cat /proc/nvram | grep BOARD_SERIAL_NUMBER";

// The device's parameters as the pipelines would print them; records which pipelines ran.
struct FakeNvram {
    // A command that is absent here, or has empty output, acts as a failed read.
    std::map<std::string, std::string> output;
    std::vector<std::string> calls;

    NvramRead Reader()
    {
        return [this](const char *pszCmd, char *pszLine, std::size_t ulSize) -> long {
            calls.emplace_back(pszCmd);
            auto it = output.find(pszCmd);
            if (it == output.end() || it->second.empty()) {
                return -1;
            }
            std::string strLine = it->second.substr(0, it->second.find('\n') + 1);
            strLine = strLine.substr(0, ulSize - 1);
            std::memcpy(pszLine, strLine.data(), strLine.size());
            pszLine[strLine.size()] = '\0';
            return static_cast<long>(strLine.size());
        };
    }
};

// The MAC entry has two lines because grep MAC_ADDRESS also matches MAC_ADDRESS_2.
const std::map<std::string, std::string> kDevice = {
    {kSerialCmd, "DEVICE_SERIAL_NUMBER:SN123456789\n"},
    {kMacCmd, "MAC_ADDRESS:00:18:ae:12:34:56\nMAC_ADDRESS_2:00:18:ae:12:34:57\n"},
    {kBoardCmd, "BOARD_SERIAL_NUMBER:BSN42\n"},
};

// Adapts with the device's parameters read through fnRead.
int AdaptWith(const char *pszIn, const char *pszOut, const NvramRead &fnRead)
{
    // The record holds a plain function: it reads through the reader of this call.
    static const NvramRead *s_pfnRead = nullptr;
    s_pfnRead = &fnRead;
    UPDATE_DEVICE_S stDevice{};
    stDevice.pfnReadNvram = [](const char *pszPipeline, char *pszLine, std::size_t ulSize) {
        return (*s_pfnRead)(pszPipeline, pszLine, ulSize);
    };
    const UpdateDeviceGuard device(stDevice);
    return UPDATE_AdaptManuInfo(pszIn, pszOut);
}

} // namespace

TEST(ManuInfoAdapt, CopiesLinesAndReplacesTheDevicesOwn)
{
    struct CASE {
        const char *pszName;
        std::string strIn;
        std::map<std::string, std::string> nvram;
        std::string strOut;
        std::vector<std::string> calls;
    };
    const std::string strLong(600, 'x');
    const std::string strLongWithName = std::string(511, 'y') + "MAC_ADDRESS:" + std::string(300, 'z') + "\n";
    const std::vector<CASE> cases = {
        {"serial and MAC replaced in place",
         "MODEL:X\nDEVICE_SERIAL_NUMBER:0000\nMAC_ADDRESS:00:00:00:00:00:00\n",
         kDevice,
         "MODEL:X\nDEVICE_SERIAL_NUMBER:SN123456789\nMAC_ADDRESS:00:18:ae:12:34:56\n",
         {kSerialCmd, kMacCmd}},
        {"board serial replaced",
         "BOARD_SERIAL_NUMBER:0\nVENDOR:acme\n",
         kDevice,
         "BOARD_SERIAL_NUMBER:BSN42\nVENDOR:acme\n",
         {kBoardCmd}},
        {"longer key counts by prefix",
         "DEVICE_SERIAL_NUMBER_EXTRA:1\n",
         kDevice,
         "DEVICE_SERIAL_NUMBER:SN123456789\n",
         {kSerialCmd}},
        {"shorter key stays", "DEVICE_SERIAL:1\nMAC:2\n", kDevice, "DEVICE_SERIAL:1\nMAC:2\n", {}},
        {"no colon: whole line is the key",
         "MAC_ADDRESS\nHELLO\n",
         kDevice,
         "MAC_ADDRESS:00:18:ae:12:34:56\nHELLO\n",
         {kMacCmd}},
        {"leading colons skipped", "::MAC_ADDRESS:1\n", kDevice, "MAC_ADDRESS:00:18:ae:12:34:56\n", {kMacCmd}},
        {"name in the value does not count", "MODEL:MAC_ADDRESS\n:\n\n", kDevice, "MODEL:MAC_ADDRESS\n:\n\n", {}},
        {"no final line end", "MODEL:X\nVENDOR:acme", kDevice, "MODEL:X\nVENDOR:acme", {}},
        {"replaced last line without line end",
         "MODEL:X\nMAC_ADDRESS:1",
         kDevice,
         "MODEL:X\nMAC_ADDRESS:00:18:ae:12:34:56\n",
         {kMacCmd}},
        {"empty file", "", kDevice, "", {}},
        {"parameter missing on the device",
         "DEVICE_SERIAL_NUMBER:0000\nMAC_ADDRESS:1\n",
         {{kMacCmd, "MAC_ADDRESS:2\n"}},
         "DEVICE_SERIAL_NUMBER:0000\nMAC_ADDRESS:2\n",
         {kSerialCmd, kMacCmd}},
        {"CR LF and NUL bytes kept",
         std::string("MODEL:X\r\nA:\0b\r\n", 14),
         kDevice,
         std::string("MODEL:X\r\nA:\0b\r\n", 14),
         {}},
        {"long line copied in pieces",
         "NOTE:" + strLong + "\nMODEL:X\n",
         kDevice,
         "NOTE:" + strLong + "\nMODEL:X\n",
         {}},
        {"a piece inside a long line is no key", strLongWithName, kDevice, strLongWithName, {}},
        {"long preserved line replaced whole",
         "MAC_ADDRESS:" + strLong + "\nMODEL:X\n",
         kDevice,
         "MAC_ADDRESS:00:18:ae:12:34:56\nMODEL:X\n",
         {kMacCmd}},
    };
    std::string strDir = MakeTempDir("manu");
    for (const CASE &c : cases) {
        SCOPED_TRACE(c.pszName);
        std::string strIn = strDir + "/manuinfo.txt";
        std::string strOut = strDir + "/manuinfoTmp.txt";
        WriteFile(strIn, c.strIn);
        FakeNvram nvram{c.nvram, {}};
        ASSERT_EQ(AdaptWith(strIn.c_str(), strOut.c_str(), nvram.Reader()), 0);
        EXPECT_EQ(ReadFile(strOut), c.strOut);
        EXPECT_EQ(nvram.calls, c.calls);
        EXPECT_EQ(ReadFile(strIn), c.strIn);
    }
}

// Root's loader reads the copy: it is made anew, for root alone, and never through a link.
TEST(ManuInfoAdapt, CopyIsMadeAnewForRootAlone)
{
    SKIP_WITHOUT_OTHER_USER();
    std::string strDir = MakeTempDir("manu");
    // With the sticky bit others can create names here but not remove those of root.
    ASSERT_EQ(chmod(strDir.c_str(), 01777), 0); // a directory others can write, as /tmp
    std::string strIn = strDir + "/in.txt";
    std::string strOut = strDir + "/out.txt";
    WriteFile(strIn, "MODEL:X\n");
    WriteFile("/var/victim", "root's own\n", 0600);
    FakeNvram nvram{kDevice, {}};

    // An old copy, even a directory, gives way; so does a link another user put there.
    ASSERT_EQ(mkdir(strOut.c_str(), 0700), 0);
    // A file inside makes the directory non-empty, so a plain rmdir would not be enough to clear
    // the way.
    WriteFile(strOut + "/old", "old");
    // With no umask bits set, the mode found at the end comes from the code itself and not from
    // the environment.
    mode_t old = umask(0);
    EXPECT_EQ(AdaptWith(strIn.c_str(), strOut.c_str(), nvram.Reader()), 0);
    WriteFile(strOut, "a much longer old copy\n", 0666);
    EXPECT_EQ(AdaptWith(strIn.c_str(), strOut.c_str(), nvram.Reader()), 0);
    ASSERT_EQ(unlink(strOut.c_str()), 0);
    ASSERT_EQ(RunAsNobody("ln -s /var/victim " + strOut), 0);
    EXPECT_EQ(AdaptWith(strIn.c_str(), strOut.c_str(), nvram.Reader()), 0);
    umask(old);
    EXPECT_EQ(ReadFile("/var/victim"), "root's own\n");
    // A regular file owned by user 0 with mode 600; had the link been kept, the kind would differ.
    EXPECT_EQ(FileKind(strOut), "file 0 600");
    EXPECT_EQ(ReadFile(strOut), "MODEL:X\n");
}

TEST(ManuInfoAdapt, UnreadableInputOrUnwritableCopyFails)
{
    std::string strDir = MakeTempDir("manu");
    FakeNvram nvram{kDevice, {}};
    std::string strOut;
    strOut = CaptureStdout([&] {
        EXPECT_EQ(AdaptWith((strDir + "/none.txt").c_str(), (strDir + "/out.txt").c_str(), nvram.Reader()), -1);
    });
    EXPECT_EQ(strOut, "Read MaunInfoFile: " + strDir + "/none.txt failed\n");
    EXPECT_FALSE(FileExists(strDir + "/out.txt"));

    WriteFile(strDir + "/in.txt", "MODEL:X\n");
    strOut = CaptureStdout([&] {
        EXPECT_EQ(AdaptWith((strDir + "/in.txt").c_str(), (strDir + "/no/out.txt").c_str(), nvram.Reader()), -1);
    });
    EXPECT_EQ(strOut, "Write MaunInfoFile: " + strDir + "/no/out.txt failed\n");
    EXPECT_TRUE(nvram.calls.empty());
}

TEST(ManuInfoLoad, AdaptsBesideTheFileAndRunsTheLoader)
{
    // The checks below search this log for messages, so it has to be open before the first load.
    ASSERT_EQ(UPDATE_OpenLog("/var/log/update.log"), 0);
    ClearStandinCalls();
    SetStandinExit("loadtools", -1);
    std::string strDir = MakeTempDir("manu");
    std::string strIn = strDir + "/manuinfo.txt";

    // A missing file is nothing to load.
    EXPECT_EQ(UPDATE_LoadManuInfo(strIn.c_str()), 0);
    EXPECT_TRUE(StandinCalls().empty());
    EXPECT_NE(ReadFile("/var/log/update.log").find("UPDATE_LoadManuInfo file : " + strIn + ".\n"), std::string::npos);

    // The copy is made beside the file (in the OEM directory); where it cannot be made, nothing
    // is loaded.
    WriteFile(strIn, "MODEL:X\nVENDOR:acme");
    ASSERT_EQ(mkdir((strDir + "/manuinfoTmp.txt").c_str(), 0755), 0);
    // A mount point cannot be removed, even by root, so the old entry under the copy's name cannot
    // give way and adapting fails.
    ASSERT_EQ(system(("mount -t tmpfs busy " + strDir + "/manuinfoTmp.txt").c_str()), 0);
    CaptureStdout([&] { EXPECT_EQ(UPDATE_LoadManuInfo(strIn.c_str()), -1); });
    // Unmounting leaves an empty directory under the copy's name, which the next load has to
    // replace with a file.
    ASSERT_EQ(system(("umount " + strDir + "/manuinfoTmp.txt").c_str()), 0);
    EXPECT_TRUE(StandinCalls().empty());
    EXPECT_NE(ReadFile("/var/log/update.log").find("UPDATE_AdaptManuInfo file failed: " + strIn + ".\n"),
              std::string::npos);

    // This host has no /proc/nvram: the package's lines stay as they are.
    const std::string strCopy = strDir + "/manuinfoTmp.txt";
    EXPECT_EQ(UPDATE_LoadManuInfo(strIn.c_str()), 0);
    EXPECT_EQ(ReadFile(strCopy), "MODEL:X\nVENDOR:acme");
    // The loader gets the path of the copy, not of the original, and has run only once so far.
    EXPECT_EQ(StandinCalls(), std::vector<std::string>{"loadtools [" + strCopy + "] [ManuInfo]"});
    EXPECT_NE(ReadFile("/var/log/update.log").find("loadtools " + strCopy + " ManuInfo\n"), std::string::npos);

    SetStandinExit("loadtools", 6);
    // The loader's exit code is passed back to the caller unchanged.
    EXPECT_EQ(UPDATE_LoadManuInfo(strIn.c_str()), 6);
    SetStandinExit("loadtools", -1);
    UPDATE_CloseLog();
}
