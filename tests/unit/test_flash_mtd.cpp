// The flash applets, the boot environment re-seal and the chip unlock against MTD devices
// simulated in regular files: this test program answers the MTD requests itself for files
// under /tmp/fakemtd (erase fills with 0xff), and reports them as character devices.
#include "flash/applets.h"
#include "flash/env.h"
#include "flash/prepare.h"
#include "flash/readback.h"
#include "flash/target.h"
#include "flash/writer.h"
#include "flash/layout.h"
#include "test_env.h"
#include "update_status_file.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <linux/ioctl.h>
#include <mtd/mtd-abi.h>
#include <set>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace {

struct FAKE_MTD_S {
    std::uint8_t ucType = MTD_NANDFLASH;
    std::uint32_t ulEraseSize = 0x20000;
    bool bBadBlockSupport = true;
    int iBadBlockErrno = 0; // MEMGETBADBLOCK fails with this when set
    std::set<std::uint32_t> bad; // offsets of bad blocks
    int iEraseErrno = 0; // every erase fails with this when set
    std::set<std::uint32_t> weak; // offsets of blocks whose erase fails with EIO
    int iMarkErrno = 0; // MEMSETBADBLOCK fails with this when set
    std::vector<std::uint32_t> marked; // blocks marked bad, in order
    // ECCGETSTATS: the n-th query reports eccFailed[n] (the last one from then on) pages the ECC
    // could not correct, and as many corrected ones; no answer when empty.
    std::vector<std::uint32_t> eccFailed;
    std::vector<std::uint32_t> eccCorrected;
    std::size_t ulEccQueries = 0;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> erases;
    int iBadBlockQueries = 0;
    int iUnlocks = 0;
};

std::map<std::string, FAKE_MTD_S> g_devices;
const std::string FAKE_DIR = "/tmp/fakemtd/";

FAKE_MTD_S *FakeOf(int iFd)
{
    char szLink[64];
    std::snprintf(szLink, sizeof(szLink), "/proc/self/fd/%d", iFd);
    char szPath[PATH_MAX];
    ssize_t n = readlink(szLink, szPath, sizeof(szPath) - 1);
    if (n <= 0) {
        return nullptr;
    }
    szPath[n] = '\0';
    auto it = g_devices.find(szPath);
    return it != g_devices.end() ? &it->second : nullptr;
}

// The file's own status, past the fstat below. The raw fstat system call would not do: on a
// 32-bit target it fills the kernel's old layout, not this build's 64-bit struct stat.
int RealFstat(int iFd, struct stat *pst)
{
    return fstatat(iFd, "", pst, AT_EMPTY_PATH);
}

int FakeIoctl(int iFd, FAKE_MTD_S &dev, unsigned long ulReq, void *pArg)
{
    struct stat st {};
    RealFstat(iFd, &st);
    auto ulSize = static_cast<std::uint32_t>(st.st_size);
    if (ulReq == MEMGETINFO) {
        auto *pst = static_cast<mtd_info_user *>(pArg);
        *pst = mtd_info_user{};
        pst->type = dev.ucType;
        pst->size = ulSize;
        pst->erasesize = dev.ulEraseSize;
        return 0;
    }
    if (ulReq == MEMERASE) {
        auto *pst = static_cast<erase_info_user *>(pArg);
        dev.erases.emplace_back(pst->start, pst->length);
        if (dev.iEraseErrno != 0 || dev.weak.count(pst->start) != 0) {
            errno = dev.iEraseErrno != 0 ? dev.iEraseErrno : EIO;
            return -1;
        }
        if (pst->start % dev.ulEraseSize != 0 || pst->length % dev.ulEraseSize != 0 ||
            static_cast<std::uint64_t>(pst->start) + pst->length > ulSize) {
            errno = EINVAL;
            return -1;
        }
        std::string strFill(pst->length, '\xff');
        return pwrite(iFd, strFill.data(), strFill.size(), pst->start) == static_cast<ssize_t>(strFill.size()) ? 0 : -1;
    }
    if (ulReq == MEMGETBADBLOCK) {
        ++dev.iBadBlockQueries;
        if (!dev.bBadBlockSupport) {
            errno = EOPNOTSUPP;
            return -1;
        }
        if (dev.iBadBlockErrno != 0) {
            errno = dev.iBadBlockErrno;
            return -1;
        }
        return dev.bad.count(static_cast<std::uint32_t>(*static_cast<loff_t *>(pArg))) ? 1 : 0;
    }
    if (ulReq == MEMSETBADBLOCK) {
        if (dev.iMarkErrno != 0) {
            errno = dev.iMarkErrno;
            return -1;
        }
        auto ulAt = static_cast<std::uint32_t>(*static_cast<loff_t *>(pArg));
        dev.marked.push_back(ulAt);
        dev.bad.insert(ulAt);
        return 0;
    }
    if (ulReq == ECCGETSTATS && (!dev.eccFailed.empty() || !dev.eccCorrected.empty())) {
        auto *pst = static_cast<mtd_ecc_stats *>(pArg);
        auto At = [&](const std::vector<std::uint32_t> &vec) {
            return vec.empty() ? 0u : vec[std::min(dev.ulEccQueries, vec.size() - 1)];
        };
        *pst = mtd_ecc_stats{};
        pst->failed = At(dev.eccFailed);
        pst->corrected = At(dev.eccCorrected);
        ++dev.ulEccQueries;
        return 0;
    }
    if (ulReq == MEMUNLOCK) {
        ++dev.iUnlocks;
        return 0;
    }
    errno = ENOTTY;
    return -1;
}

} // namespace

// Declared by <sys/ioctl.h> first, so that this definition takes the name the program's calls
// are bound to (on a 32-bit target with 64-bit time, __ioctl_time64).
extern "C" int ioctl(int iFd, unsigned long ulReq, ...) noexcept
{
    va_list args;
    va_start(args, ulReq);
    void *pArg = va_arg(args, void *);
    va_end(args);
    if (FAKE_MTD_S *pDev = FakeOf(iFd)) {
        return FakeIoctl(iFd, *pDev, ulReq, pArg);
    }
    return static_cast<int>(syscall(SYS_ioctl, iFd, ulReq, pArg));
}

extern "C" int fstat(int iFd, struct stat *pst) noexcept
{
    int iRet = RealFstat(iFd, pst);
    if (iRet == 0 && FakeOf(iFd) != nullptr) {
        pst->st_mode = (pst->st_mode & ~S_IFMT) | S_IFCHR;
    }
    return iRet;
}

namespace {

struct RESULT_S {
    int iStatus;
    std::string strOut;
    std::string strErr;
};

// Runs an applet in this process with both output streams captured.
RESULT_S RunApplet(int (*pfn)(int, char *[]), std::vector<std::string> args)
{
    std::vector<char *> argv;
    for (auto &a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::fflush(stderr);
    int iSavedErr = dup(STDERR_FILENO);
    int iErr = open("/tmp/applet.err", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(iErr, STDERR_FILENO);
    close(iErr);
    RESULT_S stRes{};
    stRes.strOut = testenv::CaptureStdout([&] { stRes.iStatus = pfn(static_cast<int>(args.size()), argv.data()); });
    std::fflush(stderr);
    dup2(iSavedErr, STDERR_FILENO);
    close(iSavedErr);
    stRes.strErr = testenv::ReadFile("/tmp/applet.err");
    return stRes;
}

std::string Pattern(std::size_t ulLen, unsigned uSeed)
{
    std::string s(ulLen, '\0');
    for (std::size_t i = 0; i < ulLen; ++i) {
        s[i] = static_cast<char>((i * 131 + uSeed * 7 + i / 251) & 0xff);
    }
    return s;
}

class FakeMtd : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_devices.clear();
        mkdir(FAKE_DIR.c_str(), 0755);
    }
    // A device of ulSize bytes with the given contents (0x00 when none).
    FAKE_MTD_S &Device(const std::string &strName, std::uint32_t ulSize, const std::string &strData = "")
    {
        std::string strPath = FAKE_DIR + strName;
        std::string strImage = strData;
        strImage.resize(ulSize, '\0');
        testenv::WriteFile(strPath, strImage, 0600);
        g_devices[strPath] = FAKE_MTD_S{};
        return g_devices[strPath];
    }
    std::string Contents(const std::string &strName)
    {
        return testenv::ReadFile(FAKE_DIR + strName);
    }
};

} // namespace

TEST_F(FakeMtd, FlashcpCopiesARegionToAnOffsetAndVerifies)
{
    FAKE_MTD_S &dev = Device("nor", 0x40000, Pattern(0x40000, 1));
    dev.ucType = MTD_NORFLASH;
    dev.ulEraseSize = 0x10000;
    std::string strSource = Pattern(100000, 2);
    testenv::WriteFile("/tmp/source.bin", strSource);
    // 70000 bytes from offset 5000 to flash offset 0x10000: two blocks erased.
    RESULT_S r = RunApplet(
        FLASH_CpApplet, {"flashcp", "-g", "5000", "-l", "70000", "-o", "0x10000", "/tmp/source.bin", FAKE_DIR + "nor"});
    ASSERT_EQ(r.iStatus, 0) << r.strErr;
    EXPECT_EQ(r.strErr, "");
    std::string strExpect = Pattern(0x40000, 1);
    std::string strErased(0x20000, '\xff');
    strExpect.replace(0x10000, 0x20000, strErased);
    strExpect.replace(0x10000, 70000, strSource.substr(5000, 70000));
    EXPECT_TRUE(Contents("nor") == strExpect);
    EXPECT_EQ(dev.erases,
              (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0x10000, 0x10000}, {0x20000, 0x10000}}));
    EXPECT_EQ(r.strOut.find("\rErasing block: 1/2 (50%) \rErasing block: 2/2 (100%) \n"), 0u) << r.strOut;
}

TEST_F(FakeMtd, FlashcpEraseCountAndProgress)
{
    struct CASE {
        const char *pszWhat;
        std::size_t ulFile;
        std::vector<std::string> opts;
        std::size_t ulBlocks;
        std::string strOut; // empty: not compared
    };
    const CASE cases[] = {
        {"exact multiple", 0x20000, {}, 2, ""},
        {"one byte more", 0x20001, {}, 3, ""},
        {"empty file, length 0", 0, {}, 0, "\n\n\n"},
        {"10000 bytes",
         10000,
         {"-l", "10000"},
         1,
         "\rErasing block: 1/1 (100%) \n\rWriting kb: 0/9 (0%) \rWriting kb: 8/9 (88%) \n"
         "\rVerifying kb: 0/9 (0%) \rVerifying kb: 8/9 (88%) \n"},
    };
    for (const auto &c : cases) {
        FAKE_MTD_S &dev = Device("nor", 0x80000);
        dev.ucType = MTD_NORFLASH;
        dev.ulEraseSize = 0x10000;
        std::string strSource = Pattern(c.ulFile, 3);
        testenv::WriteFile("/tmp/source.bin", strSource);
        std::vector<std::string> args = {"flashcp"};
        args.insert(args.end(), c.opts.begin(), c.opts.end());
        args.push_back("/tmp/source.bin");
        args.push_back(FAKE_DIR + "nor");
        RESULT_S r = RunApplet(FLASH_CpApplet, args);
        EXPECT_EQ(r.iStatus, 0) << c.pszWhat << r.strErr;
        EXPECT_EQ(dev.erases.size(), c.ulBlocks) << c.pszWhat;
        EXPECT_TRUE(Contents("nor").substr(0, c.ulFile) == strSource) << c.pszWhat;
        if (!c.strOut.empty()) {
            EXPECT_EQ(r.strOut, c.strOut) << c.pszWhat;
        }
    }
}

TEST_F(FakeMtd, FlashcpRefusals)
{
    FAKE_MTD_S &dev = Device("nor", 0x40000);
    dev.ucType = MTD_NORFLASH;
    dev.ulEraseSize = 0x10000;
    testenv::WriteFile("/tmp/source.bin", Pattern(5000, 4));
    testenv::WriteFile("/tmp/plain", std::string(0x40000, '\0'));
    const std::string strUsage = "Usage: flashcp [-v] -g file_offset -l file_length -o flash_offset\n";
    const std::string strNor = FAKE_DIR + "nor";
    struct CASE {
        std::vector<std::string> args;
        std::string strErr;
        std::size_t ulErases;
    };
    const CASE cases[] = {
        {{"flashcp", "-v", "/tmp/source.bin", strNor}, strUsage, 0},
        {{"flashcp", "-h"}, strUsage, 0},
        {{"flashcp", "/tmp/source.bin", strNor, "-g"}, strUsage, 0},
        {{"flashcp", "/tmp/source.bin", "/tmp/plain"}, "update: /tmp/plain is not a MTD flash device\n", 0},
        {{"flashcp", "/tmp/missing.bin", strNor},
         "update: can't open '/tmp/missing.bin' (error No such file or directory)\n",
         0},
        {{"flashcp", "/tmp/source.bin"}, "update: can't open '' (error No such file or directory)\n", 0},
        {{"flashcp", "-o", "0x8000", "/tmp/source.bin", strNor},
         "update: erase error at 0x8000 on " + strNor + " (error Invalid argument)\n",
         1},
        {{"flashcp", "-g", "6000", "/tmp/source.bin", strNor}, "update: short read\n", 1},
        {{"flashcp", "-o", "0x30000", "-l", "0x20000", "/tmp/plain", strNor},
         "update: erase error at 0x40000 on " + strNor + " (error Invalid argument)\n",
         2},
    };
    for (const auto &c : cases) {
        dev.erases.clear();
        RESULT_S r = RunApplet(FLASH_CpApplet, c.args);
        EXPECT_EQ(r.iStatus, 1) << c.strErr;
        EXPECT_EQ(r.strErr, c.strErr);
        EXPECT_EQ(dev.erases.size(), c.ulErases) << c.strErr;
    }
}

TEST_F(FakeMtd, EraseAllSkipsBadBlocksAndErasesTheRest)
{
    FAKE_MTD_S &dev = Device("nand", 8 * 0x20000, Pattern(8 * 0x20000, 5));
    dev.bad = {0x20000, 0x60000};
    RESULT_S r = RunApplet(FLASH_EraseAllApplet, {"flash_eraseall", FAKE_DIR + "nand"});
    ASSERT_EQ(r.iStatus, 0) << r.strErr;
    EXPECT_EQ(r.strErr, "");
    std::string strData = Contents("nand");
    std::string strOld = Pattern(8 * 0x20000, 5);
    for (std::uint32_t ulBlock = 0; ulBlock < 8; ++ulBlock) {
        std::uint32_t ulStart = ulBlock * 0x20000;
        bool bBad = dev.bad.count(ulStart) != 0;
        std::string strExpect = bBad ? strOld.substr(ulStart, 0x20000) : std::string(0x20000, '\xff');
        EXPECT_TRUE(strData.substr(ulStart, 0x20000) == strExpect) << ulBlock;
    }
    EXPECT_EQ(dev.erases.size(), 6u);
    EXPECT_NE(r.strOut.find("update: \nSkipping bad block at 0x00020000\n"), std::string::npos);
    EXPECT_NE(r.strOut.find("update: \nSkipping bad block at 0x00060000\n"), std::string::npos);
    EXPECT_EQ(dev.iBadBlockQueries, 8);
}

TEST_F(FakeMtd, EraseAllProgressOfFourBlocks)
{
    FAKE_MTD_S &dev = Device("nand", 4 * 0x20000);
    RESULT_S r = RunApplet(FLASH_EraseAllApplet, {"flash_eraseall", FAKE_DIR + "nand"});
    EXPECT_EQ(r.iStatus, 0);
    EXPECT_EQ(r.strOut, "\rErasing 128 Kibyte @ 0 -  0% complete.\rErasing 128 Kibyte @ 20000 - 25% complete."
                        "\rErasing 128 Kibyte @ 40000 - 50% complete.\rErasing 128 Kibyte @ 60000 - 75% complete."
                        "\rErasing 128 Kibyte @ 80000 - 100% complete.\n");
    EXPECT_EQ(dev.erases.size(), 4u);
}

TEST_F(FakeMtd, EraseAllBadBlockSupportAndRefusals)
{
    // NOR without bad-block support: asked once, then every block erased silently.
    FAKE_MTD_S &nor = Device("nor", 4 * 0x10000);
    nor.ucType = MTD_NORFLASH;
    nor.ulEraseSize = 0x10000;
    nor.bBadBlockSupport = false;
    RESULT_S r = RunApplet(FLASH_EraseAllApplet, {"flash_eraseall", FAKE_DIR + "nor"});
    EXPECT_EQ(r.iStatus, 0);
    EXPECT_EQ(r.strErr, "");
    EXPECT_EQ(nor.iBadBlockQueries, 1);
    EXPECT_EQ(nor.erases.size(), 4u);
    EXPECT_TRUE(Contents("nor") == std::string(4 * 0x10000, '\xff'));

    FAKE_MTD_S &nand = Device("nand", 4 * 0x20000);
    nand.bBadBlockSupport = false;
    r = RunApplet(FLASH_EraseAllApplet, {"flash_eraseall", FAKE_DIR + "nand"});
    EXPECT_EQ(r.iStatus, 1);
    EXPECT_EQ(r.strErr, "update: bad block check not available\n");
    EXPECT_TRUE(nand.erases.empty());

    FAKE_MTD_S &broken = Device("broken", 4 * 0x20000);
    broken.iBadBlockErrno = EIO;
    r = RunApplet(FLASH_EraseAllApplet, {"flash_eraseall", FAKE_DIR + "broken"});
    EXPECT_EQ(r.iStatus, 1);
    EXPECT_EQ(r.strErr, "update: MEMGETBADBLOCK error (error Input/output error)\n");
    EXPECT_TRUE(broken.erases.empty());

    FAKE_MTD_S &failing = Device("failing", 4 * 0x20000);
    failing.iEraseErrno = EROFS;
    r = RunApplet(FLASH_EraseAllApplet, {"flash_eraseall", FAKE_DIR + "failing"});
    EXPECT_EQ(r.iStatus, 1);
    EXPECT_EQ(r.strErr, "update: ioctl 0x40084d02 failed (error Read-only file system)\n");
    EXPECT_EQ(failing.erases.size(), 1u);

    testenv::WriteFile("/tmp/plain", std::string(4096, '\0'));
    r = RunApplet(FLASH_EraseAllApplet, {"flash_eraseall", "/tmp/plain"});
    EXPECT_EQ(r.iStatus, 1);
    EXPECT_EQ(r.strErr, "update: /tmp/plain: not a char device\n");

    // What the system answers for /dev/null: the kernel's ENOTTY, or under user emulation the
    // emulator's answer to a request it does not know.
    mtd_info_user stInfo{};
    int iNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(ioctl(iNull, MEMGETINFO, &stInfo), -1);
    const std::string strNullError = std::strerror(errno);
    close(iNull);
    r = RunApplet(FLASH_EraseAllApplet, {"flash_eraseall", "/dev/null"});
    EXPECT_EQ(r.iStatus, 1);
    EXPECT_EQ(r.strErr, "update: ioctl 0x80204d01 failed (error " + strNullError + ")\n");

    r = RunApplet(FLASH_EraseAllApplet, {"flash_eraseall"});
    EXPECT_EQ(r.iStatus, 1);
    EXPECT_EQ(r.strErr, "update: can't open '' (error No such file or directory)\n");
}

namespace {

// The standard CRC-32, bit by bit.
std::uint32_t ReferenceCrc(const char *p, std::size_t ulLen)
{
    std::uint32_t c = 0xffffffffu;
    for (std::size_t i = 0; i < ulLen; ++i) {
        c ^= static_cast<unsigned char>(p[i]);
        for (int k = 0; k < 8; ++k) {
            c = (c & 1u) ? (c >> 1) ^ 0xedb88320u : c >> 1;
        }
    }
    return ~c;
}

std::uint32_t StoredCrc(const std::string &strBlock)
{
    std::uint32_t ul = 0;
    for (int i = 3; i >= 0; --i) {
        ul = (ul << 8) | static_cast<unsigned char>(strBlock[i]);
    }
    return ul;
}

} // namespace

namespace {

// Re-seals the two fake devices.
int ResealOn(const char *pszPub, const char *pszEnv, const char *pszBak)
{
    UPDATE_DEVICE_S stDevice{};
    stDevice.pszEnvDevice = pszEnv;
    stDevice.pszBakDevice = pszBak;
    const UpdateDeviceGuard device(stDevice);
    return FLASH_UpdateEnvCrc(pszPub);
}

} // namespace

TEST_F(FakeMtd, EnvironmentCopiesAreResealedWithTheirOwnData)
{
    struct CASE {
        const char *pszPubVersion;
        std::uint32_t ulBlock;
    };
    for (const CASE &c : {CASE{"V2.21.14", 0x80000}, CASE{"V2.22.15", 0x20000}}) {
        Device("env", 0x100000, Pattern(0x100000, 6));
        Device("bak", 0x100000, Pattern(0x100000, 7));
        int iRet = 99;
        std::string strOut = testenv::CaptureStdout(
            [&] { iRet = ResealOn(c.pszPubVersion, (FAKE_DIR + "env").c_str(), (FAKE_DIR + "bak").c_str()); });
        ASSERT_EQ(iRet, 0) << strOut;
        for (auto [name, seed] : {std::pair<const char *, unsigned>{"env", 6}, {"bak", 7}}) {
            std::string strNow = Contents(name);
            std::string strOld = Pattern(0x100000, seed);
            EXPECT_TRUE(strNow.substr(4, c.ulBlock - 4) == strOld.substr(4, c.ulBlock - 4)) << name;
            EXPECT_TRUE(strNow.substr(c.ulBlock) == strOld.substr(c.ulBlock)) << name;
            EXPECT_EQ(StoredCrc(strNow), ReferenceCrc(strNow.data() + 4, c.ulBlock - 4)) << name;
            EXPECT_EQ(g_devices[FAKE_DIR + name].erases,
                      (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, c.ulBlock}}));
        }
    }
}

TEST_F(FakeMtd, EnvironmentFailuresLeaveOneValidCopy)
{
    const char *pszPub = "V2.22.15";
    const std::string strEnv = FAKE_DIR + "env";
    const std::string strBak = FAKE_DIR + "bak";

    // The backup device missing: nothing read, nothing erased.
    Device("env", 0x40000, Pattern(0x40000, 8));
    std::string strOut =
        testenv::CaptureStdout([&] { EXPECT_EQ(ResealOn(pszPub, strEnv.c_str(), (FAKE_DIR + "none").c_str()), -1); });
    EXPECT_EQ(strOut, "Failed to open " + FAKE_DIR + "none\n");
    EXPECT_TRUE(g_devices[strEnv].erases.empty());
    EXPECT_TRUE(Contents("env") == Pattern(0x40000, 8));

    // The backup's erase fails (a cut after the first device): the first copy is complete.
    Device("bak", 0x40000, Pattern(0x40000, 9)).iEraseErrno = EIO;
    strOut = testenv::CaptureStdout([&] { EXPECT_EQ(ResealOn(pszPub, strEnv.c_str(), strBak.c_str()), -1); });
    EXPECT_EQ(strOut, "BakEnv Failed to erase flash stFhEraseInfo (0x0, 0x20000), lRet=-1\n");
    std::string strNow = Contents("env");
    EXPECT_EQ(StoredCrc(strNow), ReferenceCrc(strNow.data() + 4, 0x20000 - 4));
    EXPECT_TRUE(Contents("bak") == Pattern(0x40000, 9));

    // The first erase fails: the backup is not touched at all.
    Device("env", 0x40000, Pattern(0x40000, 8)).iEraseErrno = EIO;
    Device("bak", 0x40000, Pattern(0x40000, 9));
    strOut = testenv::CaptureStdout([&] { EXPECT_EQ(ResealOn(pszPub, strEnv.c_str(), strBak.c_str()), -1); });
    EXPECT_EQ(strOut, "Env Failed to erase flash stFhEraseInfo (0x0, 0x20000), lRet=-1\n");
    EXPECT_TRUE(g_devices[strBak].erases.empty());
    EXPECT_TRUE(Contents("bak") == Pattern(0x40000, 9));
}

TEST_F(FakeMtd, UnlockOnlyOnNor)
{
    // The NAND layout of this build opens nothing and says nothing.
    const FLASH_LAYOUT_S *pstLayout = nullptr;
    ASSERT_EQ(FLASH_InitLayoutKey(8, &pstLayout), 0);
    EXPECT_EQ(testenv::CaptureStdout([&] { FLASH_UnlockChip(pstLayout); }), "");
    // A NOR layout on a machine without /dev/mtd0 reports the open failure and goes on.
    ASSERT_EQ(FLASH_InitLayoutKey(3, &pstLayout), 0);
    if (access("/dev/mtd0", F_OK) != 0) {
        EXPECT_EQ(testenv::CaptureStdout([&] { FLASH_UnlockChip(pstLayout); }),
                  "failed to open /dev/mtd0, error No such file or directory!\n");
    }
}

TEST_F(FakeMtd, EraseAllMarksANandBlockThatFailsItsEraseAndGoesOn)
{
    FAKE_MTD_S &dev = Device("nand", 6 * 0x20000, Pattern(6 * 0x20000, 3));
    dev.bad = {0x20000};
    dev.weak = {0x60000};
    RESULT_S r = RunApplet(FLASH_EraseAllApplet, {"flash_eraseall", FAKE_DIR + "nand"});
    ASSERT_EQ(r.iStatus, 0) << r.strErr;
    EXPECT_EQ(r.strErr, "");
    EXPECT_EQ(dev.marked, std::vector<std::uint32_t>{0x60000});
    EXPECT_NE(r.strOut.find("update: \nErase failed, marked bad block at 0x00060000\n"), std::string::npos) << r.strOut;
    // Every block after the worn one is erased, and the progress runs to its end.
    std::string strData = Contents("nand");
    for (std::uint32_t ulBlock : {0u, 2u, 4u, 5u}) {
        EXPECT_TRUE(strData.substr(ulBlock * 0x20000, 0x20000) == std::string(0x20000, '\xff')) << ulBlock;
    }
    EXPECT_NE(r.strOut.find("@ c0000 - 100% complete.\n"), std::string::npos) << r.strOut;
    // The next erase skips it as a bad block.
    r = RunApplet(FLASH_EraseAllApplet, {"flash_eraseall", FAKE_DIR + "nand"});
    EXPECT_EQ(r.iStatus, 0);
    EXPECT_NE(r.strOut.find("update: \nSkipping bad block at 0x00060000\n"), std::string::npos) << r.strOut;
    EXPECT_EQ(dev.marked.size(), 1u);
}

TEST_F(FakeMtd, EraseAllFailsWhereABlockCannotBeMarkedOrIsNoWornNandBlock)
{
    struct CASE {
        const char *pszWhat;
        std::uint8_t ucType;
        int iMarkErrno;
    };
    const CASE cases[] = {
        {"NAND, the mark refused", MTD_NANDFLASH, EIO},
        {"NOR has no bad blocks", MTD_NORFLASH, 0},
    };
    for (const auto &c : cases) {
        FAKE_MTD_S &dev = Device("dev", 4 * 0x20000);
        dev.ucType = c.ucType;
        dev.weak = {0x20000};
        dev.iMarkErrno = c.iMarkErrno;
        RESULT_S r = RunApplet(FLASH_EraseAllApplet, {"flash_eraseall", FAKE_DIR + "dev"});
        EXPECT_EQ(r.iStatus, 1) << c.pszWhat;
        EXPECT_EQ(r.strErr, "update: ioctl 0x40084d02 failed (error Input/output error)\n") << c.pszWhat;
        EXPECT_TRUE(dev.marked.empty()) << c.pszWhat;
        EXPECT_EQ(dev.erases.size(), 2u) << c.pszWhat;
    }
}

TEST_F(FakeMtd, ReadBackComparesTheImageWithTheGoodBlocksAsTheBootLoaderReadsThem)
{
    const std::uint32_t EB = 0x20000;
    const std::string strPkg = Pattern(5 * EB, 9);
    testenv::WriteFile("/tmp/pkg.bin", strPkg);
    // The image: 2.5 blocks from offset 100 of the package.
    const std::uint32_t ulOff = 100;
    const std::uint32_t ulLen = 2 * EB + EB / 2;
    const std::string strImage = strPkg.substr(ulOff, ulLen);
    const std::string strErased(EB, '\xff');
    struct CASE {
        const char *pszWhat;
        std::string strFlash; // 4 blocks
        std::set<std::uint32_t> bad;
        std::vector<std::uint32_t> eccFailed;
        std::vector<std::uint32_t> eccCorrected;
        int iResult;
        const char *pszWhy;
    };
    std::string strFlipped = strImage + strErased.substr(0, EB + EB / 2);
    strFlipped[EB + 7] ^= 0x10;
    const CASE cases[] = {
        {"written right", strImage + strErased.substr(0, EB + EB / 2), {}, {}, {}, 0, ""},
        {"a bad block skipped",
         strImage.substr(0, EB) + strErased + strImage.substr(EB) + strErased.substr(EB / 2),
         {EB},
         {},
         {},
         0,
         ""},
        {"a bad block not skipped by the write",
         strImage + strErased.substr(0, EB + EB / 2),
         {EB},
         {},
         {},
         -1,
         "/tmp/fakemtd/nand at 0x40000 differs from byte 0x20000 of the image"},
        {"a byte that differs",
         strFlipped,
         {},
         {},
         {},
         -1,
         "/tmp/fakemtd/nand at 0x20007 differs from byte 0x20007 of the image"},
        {"bit flips the ECC corrected", strImage + strErased.substr(0, EB + EB / 2), {}, {0}, {0, 1, 3}, 0, ""},
        {"a page the ECC cannot correct in the second block",
         strImage + strErased.substr(0, EB + EB / 2),
         {},
         {0, 0, 1},
         {},
         -1,
         "/tmp/fakemtd/nand cannot correct the ECC of its block at 0x20000"},
        {"the image runs past the device's good blocks",
         strImage + strErased.substr(0, EB + EB / 2),
         {EB, 2 * EB, 3 * EB},
         {},
         {},
         -1,
         "/tmp/fakemtd/nand ends after 0x20000 of the image's 0x50000 bytes"},
    };
    for (const auto &c : cases) {
        FAKE_MTD_S &dev = Device("nand", 4 * EB, c.strFlash);
        dev.bad = c.bad;
        dev.eccFailed = c.eccFailed;
        dev.eccCorrected = c.eccCorrected;
        std::string strWhy;
        EXPECT_EQ(FLASH_ReadBack((FAKE_DIR + "nand").c_str(), "/tmp/pkg.bin", ulOff, ulLen, &strWhy), c.iResult)
            << c.pszWhat;
        EXPECT_EQ(strWhy, c.pszWhy) << c.pszWhat;
    }
    // A device that is not there, and a package shorter than the region.
    Device("nand", 4 * EB, strImage);
    std::string strWhy;
    EXPECT_EQ(FLASH_ReadBack("/tmp/fakemtd/none", "/tmp/pkg.bin", 0, 10, &strWhy), -1);
    EXPECT_EQ(strWhy, "/tmp/fakemtd/none cannot be opened for the read-back (No such file or directory)");
    EXPECT_EQ(FLASH_ReadBack((FAKE_DIR + "nand").c_str(), "/tmp/pkg.bin", 5 * EB - 10, 2 * EB, &strWhy), -1);
    EXPECT_EQ(strWhy, "/tmp/pkg.bin cannot be read at 0x9fff6 (end of file)");
}

TEST_F(FakeMtd, TheRoomCheckCountsABadBlockAtTheVeryEndOfThePartition)
{
    const std::uint32_t EB = 0x20000;
    struct CASE {
        const char *pszWhat;
        std::set<std::uint32_t> bad;
        std::uint32_t ulLength;
        bool bFits;
    };
    const CASE cases[] = {
        {"no bad block: the whole partition", {}, 8 * EB, true},
        {"the last block bad: the good blocks exactly", {7 * EB}, 7 * EB, true},
        {"the last block bad: one byte more", {7 * EB}, 7 * EB + 1, false},
        {"the first block bad: one byte more", {0}, 7 * EB + 1, false},
    };
    for (const auto &c : cases) {
        FAKE_MTD_S &dev = Device("kernel", 8 * EB);
        dev.bad = c.bad;
        FLASH_WRITE_S stWrite;
        FLASH_BuildWrite(nullptr, false, "/tmp/fakemtd/kernel", "/tmp/pkg.bin", FLASH_TYPE_NAND, 0, c.ulLength, 0,
                         &stWrite);
        const UPDATE_FAULT_S stFault = FLASH_CheckFits(stWrite, nullptr);
        EXPECT_EQ(stFault.Failed(), !c.bFits) << c.pszWhat;
        if (!c.bFits) {
            EXPECT_EQ(stFault.strReason,
                      std::to_string(c.ulLength) + " bytes do not fit /tmp/fakemtd/kernel (917504 bytes usable)")
                << c.pszWhat;
        }
    }
}

// Run by an update's writer, the applets go on with its status record: the component and the
// percentage stay, the phases and bytes are theirs. Run by hand, they leave the record alone.
TEST_F(FakeMtd, AppletsRunByAnUpdateContinueItsStatusRecord)
{
    FAKE_MTD_S &nor = Device("nor", 0x40000, Pattern(0x40000, 1));
    nor.ucType = MTD_NORFLASH;
    nor.ulEraseSize = 0x10000;
    Device("nand", 4 * 0x20000);
    testenv::WriteFile("/tmp/source.bin", Pattern(100000, 2));
    const std::vector<std::string> vecCp = {
        "flashcp", "-g", "5000", "-l", "70000", "-o", "0x10000", "/tmp/source.bin", FAKE_DIR + "nor"};
    const std::vector<std::string> vecErase = {"flash_eraseall", FAKE_DIR + "nand"};
    const auto PutRecord = [](int iPid) {
        UPDATE_STATUS_REC_S stRec;
        stRec.iPid = iPid;
        stRec.ePhase = UPDATE_PHASE_ERASE;
        stRec.strComponent = "program";
        stRec.uiPercent = 60;
        testenv::WriteFile(UPDATE_STATUS_FILE, UPDATE_StatusJson(stRec));
    };
    struct Case {
        const std::vector<std::string> *pvecArgs;
        UPDATE_PHASE_E ePhase;
        std::uint64_t ullBytes;
    };
    for (const Case &c : {Case{&vecCp, UPDATE_PHASE_VERIFY, 70000}, Case{&vecErase, UPDATE_PHASE_ERASE, 0x80000}}) {
        SCOPED_TRACE((*c.pvecArgs)[0]);
        PutRecord(static_cast<int>(getppid()));
        ASSERT_EQ(RunApplet((*c.pvecArgs)[0] == "flashcp" ? FLASH_CpApplet : FLASH_EraseAllApplet, *c.pvecArgs).iStatus,
                  0);
        UPDATE_STATUS_REC_S stRec;
        ASSERT_TRUE(UPDATE_StatusParse(testenv::ReadFile(UPDATE_STATUS_FILE), &stRec));
        EXPECT_EQ(stRec.ePhase, c.ePhase);
        EXPECT_EQ(stRec.strComponent, "program");
        EXPECT_EQ(stRec.ullDone, c.ullBytes);
        EXPECT_EQ(stRec.ullTotal, c.ullBytes);
        EXPECT_EQ(stRec.uiPercent, 60u);
        EXPECT_EQ(stRec.iPid, static_cast<int>(getpid()));

        PutRecord(static_cast<int>(getppid()) + 1);
        const std::string strBefore = testenv::ReadFile(UPDATE_STATUS_FILE);
        ASSERT_EQ(RunApplet((*c.pvecArgs)[0] == "flashcp" ? FLASH_CpApplet : FLASH_EraseAllApplet, *c.pvecArgs).iStatus,
                  0);
        EXPECT_EQ(testenv::ReadFile(UPDATE_STATUS_FILE), strBefore);
    }
    UPDATE_StatusStop();
    unlink(UPDATE_STATUS_FILE);
}
