#include "install/cmdline.h"
#include "build_config.h"

#include "flash/layout.h"
#include "test_env.h"
#include "update_types.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// The outcome of one parse. strUnknown lists the refused words in order, each followed by a blank.
struct Parsed {
    int iRet;
    UPDATE_PARAM_S st;
    std::string strUnknown;
};

// Parses the words (the program name first) in place: the parser may change them.
Parsed ParseInPlace(std::vector<std::string> &words)
{
    static const FLASH_LAYOUT_S *pstLayout = nullptr;
    if (pstLayout == nullptr) {
        EXPECT_EQ(FLASH_InitLayout(&pstLayout), 0);
    }
    std::vector<char *> argv;
    for (auto &w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    Parsed out{};
    char szUnknown[UPDATE_UNKNOWN_WORDS_SIZE] = {};
    out.iRet = UPDATE_ParseArgs(static_cast<int>(words.size()), argv.data(), &out.st, szUnknown, pstLayout);
    out.strUnknown = szUnknown;
    return out;
}

Parsed Parse(std::vector<std::string> words)
{
    words.insert(words.begin(), "update");
    return ParseInPlace(words);
}

// Short name for the relaunch bit, which the table below combines with the component bits.
constexpr unsigned R = UPDATE_TYPE_RELAUNCH;

struct CASE {
    const char *name;
    std::vector<std::string> words;
    int iRet;
    unsigned uType;
    unsigned uShow;
    unsigned uTrans;
    unsigned uReboot;
    const char *pszUnknown;
};

} // namespace

TEST(CommandLine, SelectionShowAndCountRules)
{
    const CASE cases[] = {
        {"tftp all", {"-tftp", "1.2.3.4", "all"}, 0, 0xa3 | R, 30, 0, 1, ""},
        {"ftp program", {"-ftp", "1.2.3.4", "program.img"}, 0, 0x02 | R, 30, 1, 1, ""},
        {"uboot words", {"-tftp", "1.2.3.4", "u-boot.bin", "uboot"}, 0, 0x04 | R, 30, 0, 1, ""},
        {"slave words masked on family 8",
         {"-tftp", "1.2.3.4", "slvaeuboot", "slavekernel", "slaveprogram"},
         0,
         R,
         30,
         0,
         1,
         ""},
        {"slaveuboot is not a word", {"-tftp", "1.2.3.4", "slaveuboot"}, -1, R, 30, 0, 1, "slaveuboot "},
        {"-v after components clears", {"-tftp", "1.2.3.4", "uImage", "-v"}, 0, 0, 20, 0, 1, ""},
        {"component after -v selects", {"-tftp", "1.2.3.4", "-v", "uImage"}, 0, 0x01, 20, 0, 1, ""},
        {"-i inner version", {"-i"}, 0, 0, 0, 0, 1, ""},
        {"-h usage", {"-h"}, 0, 0, 30, 0, 1, ""},
        {"-loop without component", {"-local", "/mnt", "-loop"}, 0, 0, 30, 3, 1, ""},
        {"-loop keeps the selection", {"-local", "/mnt", "uImage", "-loop"}, 0, 0x01, 30, 3, 1, ""},
        {"-local after -w reboots", {"-w", "-local", "/mnt", "all"}, 0, 0xa3 | R, 30, 3, 1, ""},
        {"-w after -local does not", {"-local", "/mnt", "all", "-w"}, 0, 0xa3 | R, 30, 3, 0, ""},
        {"nimbus", {"-nimbus", "http://x/y", "all"}, 0, 0xa3 | R, 30, 5, 1, ""},
        {"-web is counted but unknown", {"-web", "x"}, -1, R, 30, 0, 1, "-web x "},
        {"first word not an option", {"frobnicate", "-tftp", "1.1.1.1", "all"}, -1, 0xa3 | R, 30, 0, 1, "frobnicate "},
        {"-tftp with too few words", {"-tftp", "1.2.3.4"}, -1, 0, 30, 0, 1, ""},
        {"-tftp with too many words",
         {"-tftp", "1.2.3.4", "a", "b", "c", "d", "e", "f", "g", "h"},
         -1,
         0,
         30,
         0,
         1,
         ""},
        {"-ftp allows 14",
         {"-ftp", "1.2.3.4", "all", "-u", "a", "-p", "b", "-w", "-f", "-P", "/d", "-r", "-c"},
         0,
         0xa3 | R,
         30,
         1,
         1,
         ""},
        {"-fix needs exactly 3", {"-fix", "1", "2"}, -1, 0, 30, 0, 1, ""},
        {"value option last is unknown", {"-local", "/m", "all", "-u"}, -1, 0xa3 | R, 30, 3, 1, "-u "},
        {"no component still relaunches", {"-tftp", "1.2.3.4", "-w"}, 0, R, 30, 0, 0, ""},
        {"config selected", {"-tftp", "1.2.3.4", "config.img", "activex"}, 0, 0x28 | R, 30, 0, 1, ""},
    };
    for (const auto &c : cases) {
        Parsed p = Parse(c.words);
        EXPECT_EQ(p.iRet, c.iRet) << c.name;
        EXPECT_EQ(p.st.usUpdateType, c.uType) << c.name;
        EXPECT_EQ(p.st.usShowType, c.uShow) << c.name;
        EXPECT_EQ(p.st.usTransType, c.uTrans) << c.name;
        EXPECT_EQ(p.st.usRebootFlag, c.uReboot) << c.name;
        EXPECT_EQ(p.strUnknown, c.pszUnknown) << c.name;
    }
}

TEST(CommandLine, ValuesFlagsAndDefaults)
{
    // The first "-f" follows "-u" and becomes its value, so the force flag expected below can come
    // only from the last word.
    Parsed p = Parse({"-ftp", "10.0.0.1", "all", "-u", "-f", "-p", "s3cret", "-P", "/fw", "-c", "-d", "-f"});
    EXPECT_EQ(p.iRet, 0);
    EXPECT_STREQ(p.st.szRemote, "10.0.0.1");
    EXPECT_STREQ(p.st.szUser, "-f"); // a value option takes the next word whatever it looks like
    EXPECT_STREQ(p.st.szPassword, "s3cret");
    EXPECT_STREQ(p.st.szPath, "/fw");
    EXPECT_EQ(p.st.usPathFlag, 1);
    EXPECT_EQ(p.st.usCheckFlag, 1);
    EXPECT_EQ(p.st.usDebugFlag, 1);
    EXPECT_EQ(p.st.usForceFlag, 1);

    // Without "-u" and "-p" the parser supplies the user name and password itself.
    Parsed d = Parse({"-tftp", "1.1.1.1", "all"});
    EXPECT_STREQ(d.st.szUser, "admin");
    EXPECT_STREQ(d.st.szPassword, UPDATE_DEFAULT_FTP_PASSWORD);
    EXPECT_EQ(d.st.usForceFlag, 0);

    Parsed f = Parse({"-fix", "1"});
    EXPECT_EQ(f.iRet, 0);
    EXPECT_EQ(f.st.usFixFlag, 1);
    EXPECT_EQ(f.st.usFixValue, 1);
}

// /proc shows every process's arguments to every user: the parser leaves no password there.
TEST(CommandLine, PasswordIsBlankedInTheArgumentVector)
{
    for (const char *pszOption : {"-p", "-password"}) {
        SCOPED_TRACE(pszOption);
        // The blank inside the password shows that the value is taken as one whole word.
        std::vector<std::string> words = {"update", "-ftp", "10.0.0.1", "-u", "op", pszOption, "pw 4711", "all"};
        // Parse would not do here: it works on a copy, and the blanking would be lost with it.
        Parsed p = ParseInPlace(words);
        EXPECT_EQ(p.iRet, 0);
        EXPECT_STREQ(p.st.szPassword, "pw 4711");
        // All seven characters of "pw 4711" become NUL, and the string object keeps its length.
        // Since the request still holds the password, the parser must copy it before it blanks the
        // word. The neighbouring words must stay as they were.
        EXPECT_EQ(words[6], std::string(7, '\0'));
        EXPECT_EQ(words[5], pszOption);
        EXPECT_EQ(words[4], "op");
        EXPECT_EQ(words[7], "all");
    }
}

// So does the user information of a download URL; the request keeps it, and it can be put back
// from the environment word the relocated copy gets.
TEST(CommandLine, UrlCredentialsAreBlankedInTheArgumentVector)
{
    struct Case {
        const char *pszUrl;
        const char *pszShown; // what the argument vector shows afterwards
    };
    const Case aCases[] = {
        {"http://op:pw%40x@127.0.0.1:8080/fw/Program.bin", "http://127.0.0.1:8080/fw/Program.bin"},
        {"https://token@host/a@b", "https://host/a@b"},
        {"http://host/Program.bin", "http://host/Program.bin"},
    };
    for (const Case &c : aCases) {
        SCOPED_TRACE(c.pszUrl);
        std::vector<std::string> words = {"update", "-nimbus", c.pszUrl, "all"};
        Parsed p = ParseInPlace(words);
        EXPECT_EQ(p.iRet, 0);
        EXPECT_STREQ(p.st.szUrl, c.pszUrl);
        std::string strShown = c.pszShown;
        EXPECT_EQ(words[2], strShown + std::string(std::strlen(c.pszUrl) - strShown.size(), '\0'));
        EXPECT_EQ(words[3], "all");

        char szUrl[sizeof(p.st.szUrl)];
        UPDATE_CopyField(szUrl, c.pszShown);
        UPDATE_SetUrlUserInfo(szUrl, sizeof(szUrl), "op:pw");
        std::string strBack = c.pszShown;
        strBack.insert(strBack.find("://") + 3, "op:pw@");
        EXPECT_EQ(std::string(szUrl), strBack);
    }
    // One given in the environment word replaces the URL's own.
    char szUrl[64];
    UPDATE_CopyField(szUrl, "http://a:b@host/x");
    UPDATE_SetUrlUserInfo(szUrl, sizeof(szUrl), "c:d");
    EXPECT_STREQ(szUrl, "http://c:d@host/x");
}

TEST(CommandLine, LongValuesAreCut)
{
    std::string strUser(40, 'u');
    std::string strPath(600, 'p');
    std::string strUrl(300, 'h');
    std::string strRemote(50, '1');
    Parsed p = Parse({"-ftp", strRemote, "all", "-u", strUser, "-P", strPath, "-p", std::string(35, 'x')});
    // Each limit is one below the field's size, to leave room for the NUL: of 40 user characters
    // 31 remain, of 600 path characters 511. A cut value keeps its beginning.
    EXPECT_EQ(std::string(p.st.szUser), strUser.substr(0, 31));
    EXPECT_EQ(std::string(p.st.szPath), strPath.substr(0, 511));
    EXPECT_EQ(std::string(p.st.szRemote), strRemote.substr(0, 31));
    EXPECT_EQ(std::string(p.st.szPassword), std::string(31, 'x'));
    // The URL needs a parse of its own because it is filled by "-nimbus", not by "-ftp".
    Parsed n = Parse({"-nimbus", strUrl, "all"});
    EXPECT_EQ(std::string(n.st.szUrl), strUrl.substr(0, 255));
}

TEST(CommandLine, UnknownWordsKeepWholeWordsWithinTheBuffer)
{
    // "-local" is used because "-tftp" refuses a long line by its word count, before unknown words
    // are collected.
    std::vector<std::string> words = {"-local", "/m"};
    // With its blank, each of the first 10 words takes 11 characters and each of the other 90
    // takes 12, so 1190 characters are offered to the buffer.
    for (int i = 0; i < 100; ++i) {
        words.push_back("word" + std::to_string(i) + std::string(5, 'z'));
    }
    Parsed p = Parse(words);
    EXPECT_EQ(p.iRet, -1);
    EXPECT_LE(p.strUnknown.size(), UPDATE_UNKNOWN_WORDS_SIZE - 1);
    ASSERT_FALSE(p.strUnknown.empty());
    // A blank at the end shows that the list stops after a complete word; a word cut in the middle
    // would end in a letter or digit.
    EXPECT_EQ(p.strUnknown.back(), ' ');
    EXPECT_EQ(p.strUnknown.rfind("word0zzzzz ", 0), 0u);
}

TEST(CommandLine, IpAddressCheck)
{
    struct {
        const char *addr;
        int iRet;
        const char *msg;
    } cases[] = {
        {"192.168.1.10", 0, ""},
        {"999.999.999.999", 0, ""},
        {"001.02.3.4", 0, ""},
        {"1234.1.1.1", -1, "ip address  error(j)\n"},
        {".1.1.1", -1, "ip address  error(j)\n"},
        {"1.1.1", -1, "ip address  error(i)\n"},
        {"1.1.1.", -1, "ip address  error(i)\n"},
        {"1.1.1.1.1", -1, "ip address  error(i)\n"},
        {"1.1.1.1234", -1, "ip address  error(i)\n"},
        {"1.1.1.a", -1, ""},
        {"", -1, "ip address  error(i)\n"},
    };
    for (const auto &c : cases) {
        int iRet = 0;
        std::string out = testenv::CaptureStdout([&] { iRet = UPDATE_CheckIpAddr(c.addr); });
        EXPECT_EQ(iRet, c.iRet) << c.addr;
        EXPECT_EQ(out, c.msg) << c.addr;
    }
}

TEST(CommandLine, RemoteCheck)
{
    // One request serves the whole test, and its steps build on each other. The address is still
    // empty here, which these transfer types accept because they do not need one.
    UPDATE_PARAM_S st{};
    for (auto t : {TRANS_TYPE_LOCAL, TRANS_TYPE_WEB, TRANS_TYPE_CLOUD}) {
        st.usTransType = t;
        EXPECT_EQ(UPDATE_CheckRemote(&st), 0);
    }
    st.usTransType = TRANS_TYPE_TFTP;
    std::string out = testenv::CaptureStdout([&] { EXPECT_EQ(UPDATE_CheckRemote(&st), -1); });
    // A missing address brings up the usage text rather than an address error. Comparing its
    // beginning is enough, as UsageTextExactly covers the whole.
    EXPECT_EQ(out.rfind("Update " UPDATE_TOOL_VERSION "\nupdate software of device.\n\n", 0), 0u);
    UPDATE_CopyField(st.szRemote, "1.2.3");
    out = testenv::CaptureStdout([&] { EXPECT_EQ(UPDATE_CheckRemote(&st), -1); });
    // A malformed address gives two lines: the one UPDATE_CheckIpAddr prints for three groups,
    // then one that quotes the address.
    EXPECT_EQ(out, "ip address  error(i)\ninvalid remote address: 1.2.3\n");
    UPDATE_CopyField(st.szRemote, "1.2.3.4");
    EXPECT_EQ(UPDATE_CheckRemote(&st), 0);
}

TEST(CommandLine, UsageTextExactly)
{
    std::string out = testenv::CaptureStdout([] { UPDATE_PrintUsage(); });
    const std::string expected = "Update " UPDATE_TOOL_VERSION "\n"
                                 "update software of device.\n\n"
                                 "Usage: update PROTOCOL [remote ip/local path] FILE [OPTION]\n\n"
                                 "Usage: update PROTOCOL [remote ip/local path/url] FILE [OPTION]\n\n"
                                 "PROTOCOL:\n"
                                 "        -tftp           load remote file with tftp protocol\n"
                                 "        -ftp            load remote file with  ftp protocol\n"
                                 "        -local          load file from local path\n"
                                 "        -nimbus        load file from cloud\n"
                                 "FILE:\n"
                                 "        all             update uImage, program and webctrl of device\n"
                                 "        uImage          update uImage  of device\n"
                                 "        program         update program of device\n"
                                 "        config          update config of device\n"
                                 "        u-boot          update u-boot  of device\n"
                                 "        activex         update activex and logo of device\n"
                                 "        slvaeuboot      update slave uboot of device\n"
                                 "        slavekernel     update slave kernel of device\n"
                                 "        slaveprogram    update slave program of device\n"
                                 "OPTION:\n"
                                 "        -username ftp username to be used\n"
                                 "        -password ftp password to be used\n"
                                 "        -reboot   reboot  device after update\n"
                                 "        -wait     not reboot device after update\n"
                                 "        -force    force update and ignore version\n"
                                 "        -path     path of files in tftp or ftp server\n"
                                 "        -help     print help\n";
    EXPECT_EQ(out, expected);
}
