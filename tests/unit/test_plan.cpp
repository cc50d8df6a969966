// The install plan: how a request and a package become passes and writes, and the checks that
// refuse a run before anything is written.
#include "fake_probe.h"
#include "flash/writer.h"
#include "flash/layout.h"
#include "install_fixture.h"
#include "package/decision.h"
#include "install/check.h"
#include "install/plan.h"
#include "package/crc.h"
#include "update/request.h"
#include "update_result.h"
#include "test_env.h"
#include "unique_fd.h"
#include "workdir.h"
#include "update_log.h"
#include "update_status_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace testenv;
using namespace installtest;

namespace {

constexpr std::uint32_t IDX_CONFIG = 2;
// Builds small package files under /tmp, turns each together with a request into an install plan,
// and compares the plan's passes, steps and command lines, or the logged refusal, with what is
// expected. Build produces the plan, and INSTALL_CheckPlan then accepts or refuses it. The flash
// layout, the tool paths, the fake probe, the version strings and the log are shared by the whole
// process, so the fixture sets them before a test and puts back the layout, tools and probe
// afterwards. A test that changes one of them has to do so before the call that reads it.
const std::map<std::uint32_t, std::string> g_mapMain = {
    {IDX_UBOOT, "UBOOT"}, {IDX_KERNEL, "KERNEL-IMAGE"}, {IDX_PROGRAM, "PROGRAM-IMAGE-DATA"}, {IDX_ACTIVEX, "AX"}};

class Plan : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(FLASH_InitLayoutKey(8, &installtest::g_pstLayout), 0);
        RunProgram({"/bin/sh", "-c", "rm -rf /tmp/pkg /var/log/update.log; mkdir -p /tmp/pkg /tmp/tools"});
        WriteFile("/tmp/tools/busybox", "#!/bin/sh\n", 0755);
        WriteFile("/tmp/tools/nandwrite", "#!/bin/sh\n", 0755);
        m_device.stRecord.pszPartTool = "/tmp/tools/busybox";
        m_device.stRecord.pszImageTool = "/tmp/tools/busybox";
        SetTools("/tmp/tools/nandwrite");
        UseFakeProbe(m_device);
        ASSERT_EQ(UPDATE_OpenLog(UPDATE_LOG_PATH), 0);
        g_szLocalInnerVersion[0] = '\0';
        g_szImgPubVersion[0] = '\0';
    }
    void TearDown() override
    {
        UPDATE_CloseLog();
        ClearFakeDevices();
        UPDATE_RemoveWorkDir();
        EXPECT_EQ(FLASH_InitLayout(&installtest::g_pstLayout), 0);
    }
    // The device record names its own boot environment devices.
    void UseRecordEnv()
    {
        m_device.stRecord.pszEnvDevice = "/dev/mtd12";
        m_device.stRecord.pszBakDevice = "/dev/mtd13";
        m_device.Install();
    }
    void SetTools(const char *pszNandWrite)
    {
        m_strNand = pszNandWrite;
        m_device.stRecord.pszNandWrite = m_strNand.c_str();
        m_device.Install();
    }
    // Builds the plan of the request for the package; the package's directory is read here.
    int Build(const Package &stPkg, std::uint16_t usType, bool bWorkDir = true)
    {
        m_pstJob = std::make_unique<Job>(stPkg, usType);
        if (!bWorkDir) {
            m_pstJob->stJob.pfnWorkDir = nullptr;
        }
        m_stPlan = INSTALL_PLAN_S{};
        return INSTALL_BuildPlan(&m_pstJob->stJob, &m_stPlan);
    }
    static std::string Log()
    {
        return ReadFile(UPDATE_LOG_PATH);
    }
    // The states of a pass's steps, by component name: "uImage=W program=A ..." (skipped left out).
    static std::string States(const INSTALL_PASS_S &stPass)
    {
        std::string str;
        for (const auto &stStep : stPass.vecSteps) {
            if (stStep.eState != INSTALL_STEP_SKIPPED) {
                str += std::string(str.empty() ? "" : " ") + stStep.pstDef->pszComp +
                       (stStep.eState == INSTALL_STEP_WRITE ? "=W" : "=A");
            }
        }
        return str;
    }
    const INSTALL_STEP_S &Step(const INSTALL_PASS_S &stPass, const char *pszComp)
    {
        for (const auto &stStep : stPass.vecSteps) {
            if (std::string(stStep.pstDef->pszComp) == pszComp) {
                return stStep;
            }
        }
        ADD_FAILURE() << pszComp;
        return stPass.vecSteps.front();
    }

    std::unique_ptr<Job> m_pstJob;
    INSTALL_PLAN_S m_stPlan;
    std::string m_strNand;
    testenv::TestDevice m_device;
};

} // namespace

TEST_F(Plan, PassesAndStepsFollowTheRequestAndThePackage)
{
    std::map<std::uint32_t, std::string> mapImages = g_mapMain;
    mapImages[IDX_ACTIVEX] = "";
    Package stPkg = MakePackage("/tmp/pkg/Program.bin", mapImages, 11);
    ASSERT_EQ(Build(stPkg, UPDATE_TYPE_ALL | UPDATE_TYPE_UBOOT | UPDATE_TYPE_RELAUNCH), 0);
    ASSERT_EQ(m_stPlan.vecPasses.size(), 2u);
    const INSTALL_PASS_S &stAll = m_stPlan.vecPasses[0];
    const INSTALL_PASS_S &stUboot = m_stPlan.vecPasses[1];
    EXPECT_STREQ(stAll.pszName, "All.bin");
    EXPECT_EQ(stAll.ulPassType, static_cast<std::uint32_t>(UPDATE_TYPE_ALL));
    EXPECT_EQ(stAll.ulMask, static_cast<std::uint32_t>(UPDATE_TYPE_ALL | UPDATE_TYPE_RELAUNCH));
    EXPECT_FALSE(stAll.bHandOver); // no update program in the package
    EXPECT_EQ(States(stAll), "uImage=W program=W activex=A");
    EXPECT_STREQ(stUboot.pszName, "Uboot.bin");
    EXPECT_EQ(States(stUboot), "uboot=W");
    EXPECT_NE(Log().find("activex is not in the package, /dev/mtd6 left untouched."), std::string::npos);
    EXPECT_TRUE(INSTALL_WritesUboot(m_stPlan));

    // The writes are fixed here, word for word.
    const INSTALL_STEP_S &stKernel = Step(stAll, "uImage");
    auto region = stPkg.mapRegion.at(IDX_KERNEL);
    EXPECT_EQ(stKernel.stWrite.argvErase.Words(),
              (std::vector<std::string>{"/tmp/tools/busybox", "flash_eraseall", "/dev/mtd4"}));
    EXPECT_EQ(stKernel.stWrite.argvWrite.Words(),
              (std::vector<std::string>{"/tmp/tools/nandwrite", "-p", "/dev/mtd4", "-g", std::to_string(region.first),
                                        "-l", std::to_string(region.second), "-m", "/tmp/pkg/Program.bin"}));
    EXPECT_EQ(INSTALL_CheckPlan(m_stPlan), 0) << Log();

    // With the package's own program every pass is handed over: this process writes no u-boot.
    mapImages[IDX_UPDATER] = "#!/bin/sh\n";
    stPkg = MakePackage("/tmp/pkg/Program.bin", mapImages, 11);
    ASSERT_EQ(Build(stPkg, UPDATE_TYPE_ALL | UPDATE_TYPE_UBOOT | UPDATE_TYPE_RELAUNCH), 0);
    EXPECT_TRUE(m_stPlan.vecPasses[0].bHandOver);
    EXPECT_TRUE(m_stPlan.vecPasses[1].bHandOver);
    EXPECT_FALSE(INSTALL_WritesUboot(m_stPlan));
    // "-loop": the same package is installed here.
    ASSERT_EQ(Build(stPkg, UPDATE_TYPE_UBOOT), 0);
    EXPECT_FALSE(m_stPlan.vecPasses[0].bHandOver);
    EXPECT_TRUE(INSTALL_WritesUboot(m_stPlan));
}

// The configuration step is the settings' reset: an erase of the partition, whatever the package
// carries for it, alone or beside other components.
TEST_F(Plan, TheConfigurationIsErasedWhateverThePackageCarries)
{
    Package stPkg = MakePackage("/tmp/pkg/Program.bin", g_mapMain, 11); // no configuration entry
    ASSERT_EQ(Build(stPkg, UPDATE_TYPE_CONFIG), 0) << Log();
    ASSERT_EQ(m_stPlan.vecPasses.size(), 1u);
    EXPECT_STREQ(m_stPlan.vecPasses[0].pszName, "Config.bin");
    EXPECT_EQ(States(m_stPlan.vecPasses[0]), "config=W");
    const INSTALL_STEP_S &stConfig = Step(m_stPlan.vecPasses[0], "config");
    EXPECT_EQ(stConfig.stWrite.argvErase.Words(),
              (std::vector<std::string>{"/tmp/tools/busybox", "flash_eraseall", "/dev/mtd3"}));
    EXPECT_TRUE(stConfig.stWrite.argvWrite.Empty());
    EXPECT_EQ(INSTALL_CheckPlan(m_stPlan), 0) << Log();
    EXPECT_EQ(Log().find("config is not in the package"), std::string::npos) << Log();

    ASSERT_EQ(Build(stPkg, UPDATE_TYPE_UIMAGE | UPDATE_TYPE_CONFIG), 0) << Log();
    ASSERT_EQ(m_stPlan.vecPasses.size(), 2u);
    EXPECT_EQ(States(m_stPlan.vecPasses[0]), "uImage=W");
    EXPECT_EQ(States(m_stPlan.vecPasses[1]), "config=W");
    EXPECT_EQ(INSTALL_CheckPlan(m_stPlan), 0) << Log();

    // NOR: the partition itself is erased, nothing is written to the chip.
    ASSERT_EQ(FLASH_InitLayoutKey(3, &installtest::g_pstLayout), 0);
    ASSERT_EQ(Build(stPkg, UPDATE_TYPE_CONFIG), 0) << Log();
    const INSTALL_STEP_S &stNor = Step(m_stPlan.vecPasses[0], "config");
    EXPECT_TRUE(stNor.stWrite.argvErase.Empty());
    EXPECT_EQ(stNor.stWrite.argvWrite.Words(),
              (std::vector<std::string>{"/tmp/tools/busybox", "flash_eraseall", "/dev/mtd3"}));
    EXPECT_EQ(INSTALL_CheckPlan(m_stPlan), 0) << Log();
}

// Family 4 has no activex partition: a package that carries activex installs the rest.
TEST_F(Plan, AComponentWithoutAPartitionIsSkippedByName)
{
    ASSERT_EQ(FLASH_InitLayoutKey(4, &installtest::g_pstLayout), 0);
    Package stPkg = MakePackage("/tmp/pkg/Program.bin", g_mapMain, 11);
    // Where family 4's chip has the kernel and program partitions.
    PatchEntry(stPkg.strPath, IDX_KERNEL, [](SUB_IMAGE_S &e) { e.FlashOffset = 0xb0000; });
    PatchEntry(stPkg.strPath, IDX_PROGRAM, [](SUB_IMAGE_S &e) { e.FlashOffset = 0x200000; });
    ASSERT_EQ(Build(stPkg, UPDATE_TYPE_ALL), 0) << Log();
    ASSERT_EQ(m_stPlan.vecPasses.size(), 1u);
    EXPECT_EQ(States(m_stPlan.vecPasses[0]), "uImage=W program=W");
    EXPECT_NE(Log().find("activex has no partition on this board, skipped."), std::string::npos) << Log();
    EXPECT_EQ(INSTALL_CheckPlan(m_stPlan), 0) << Log();
}

TEST_F(Plan, TheBootLogoComesOnlyFromTheLayoutsLogoEntry)
{
    std::map<std::uint32_t, std::string> mapImages = g_mapMain;
    mapImages[IDX_OEM] = "OEM";
    mapImages[7] = "LOGO";
    Package stPkg = MakePackage("/tmp/pkg/Program.bin", mapImages, 11);
    // Family 8's slot 9 is empty: its index (0) would name the u-boot image.
    ASSERT_EQ(Build(stPkg, UPDATE_TYPE_UIMAGE), 0);
    EXPECT_TRUE(m_stPlan.vecPasses[0].bCustom);
    EXPECT_FALSE(m_stPlan.vecPasses[0].bLogo);
    // Family 7's slot 9 names entry 7.
    ASSERT_EQ(FLASH_InitLayoutKey(7, &installtest::g_pstLayout), 0);
    ASSERT_EQ(Build(stPkg, UPDATE_TYPE_UIMAGE), 0);
    EXPECT_TRUE(m_stPlan.vecPasses[0].bLogo);
    EXPECT_EQ(m_stPlan.vecPasses[0].stLogo.FileLength, 4u);
    // No customization in a u-boot pass.
    ASSERT_EQ(Build(stPkg, UPDATE_TYPE_UBOOT), 0);
    EXPECT_FALSE(m_stPlan.vecPasses[0].bCustom);
}

TEST_F(Plan, TheEnvironmentIsResealedOnlyWhereThisProcessWritesUboot)
{
    UPDATE_CopyField(g_szLocalInnerVersion, "GHXRV610R205B07");
    // The public version varies while the local inner version stays fixed. The updater case
    // differs from the first one only by the hand-over, which by itself turns the re-seal off.
    struct CASE {
        const char *pszPub;
        std::uint16_t usType;
        bool bUpdater;
        bool bReseal;
        std::uint32_t ulSize;
    } astCases[] = {
        {"R6121P01", UPDATE_TYPE_UBOOT, false, true, 0x80000},
        {"R6122P15", UPDATE_TYPE_UBOOT, false, false, 0}, // 128 KiB blocks, and this boot loader is new enough
        {"R6121P01", UPDATE_TYPE_UBOOT | UPDATE_TYPE_RELAUNCH, true, false, 0},
        {"R6121P01", UPDATE_TYPE_ALL, false, false, 0},
    };
    for (const auto &c : astCases) {
        SCOPED_TRACE(std::string(c.pszPub) + " " + std::to_string(c.usType));
        UPDATE_CopyField(g_szImgPubVersion, c.pszPub);
        std::map<std::uint32_t, std::string> mapImages = g_mapMain;
        if (c.bUpdater) {
            mapImages[IDX_UPDATER] = "#!/bin/sh\n";
        }
        Package stPkg = MakePackage("/tmp/pkg/Program.bin", mapImages, 11);
        ASSERT_EQ(Build(stPkg, c.usType), 0);
        // Each request here gives a single pass, so the last pass is the one in question. The
        // environment size has to be zero whenever nothing is re-sealed.
        EXPECT_EQ(m_stPlan.vecPasses.back().bEnvReseal, c.bReseal);
        EXPECT_EQ(m_stPlan.ulEnvSize, c.ulSize);
    }
}

// The run's decisions are made once, in the plan, and its passes follow them.
TEST_F(Plan, TheRunsDecisionsAreThePlans)
{
    struct CASE {
        const char *pszWhat;
        std::uint16_t usType;
        bool bUpdater; // the package carries its own update program
        std::uint16_t usForce;
        bool bJoined; // a download joined without validators
        bool bHandOver;
        bool bCrcRequired;
    } astCases[] = {
        {"a plain request", UPDATE_TYPE_ALL, true, 0, false, false, true},
        {"relaunch with the package's program", UPDATE_TYPE_ALL | UPDATE_TYPE_RELAUNCH, true, 0, false, true, true},
        {"relaunch without one: installed here", UPDATE_TYPE_ALL | UPDATE_TYPE_RELAUNCH, false, 0, false, false, true},
        {"forced, installed here", UPDATE_TYPE_ALL, true, 1, false, false, false},
        {"forced, handed over: the package's program never runs unchecked", UPDATE_TYPE_ALL | UPDATE_TYPE_RELAUNCH,
         true, 1, false, true, true},
        {"forced, joined without validators", UPDATE_TYPE_ALL, true, 1, true, false, true},
    };
    for (const auto &c : astCases) {
        SCOPED_TRACE(c.pszWhat);
        std::map<std::uint32_t, std::string> mapImages = g_mapMain;
        if (c.bUpdater) {
            mapImages[IDX_UPDATER] = "#!/bin/sh\n";
        }
        Package stPkg = MakePackage("/tmp/pkg/Program.bin", mapImages, 11);
        m_pstJob = std::make_unique<Job>(stPkg, c.usType, c.usForce);
        m_pstJob->stJob.bJoinedUnchecked = c.bJoined;
        INSTALL_PLAN_S stDecided;
        INSTALL_DecideRun(&m_pstJob->stJob, &stDecided);
        EXPECT_EQ(stDecided.bHandOver, c.bHandOver);
        EXPECT_EQ(stDecided.bCrcRequired, c.bCrcRequired);
        EXPECT_EQ(stDecided.pstLayout, installtest::g_pstLayout);
        m_stPlan = INSTALL_PLAN_S{};
        ASSERT_EQ(INSTALL_BuildPlan(&m_pstJob->stJob, &m_stPlan), 0) << Log();
        EXPECT_EQ(m_stPlan.bHandOver, c.bHandOver);
        EXPECT_EQ(m_stPlan.bCrcRequired, c.bCrcRequired);
        for (const auto &stPass : m_stPlan.vecPasses) {
            EXPECT_EQ(stPass.bHandOver, c.bHandOver) << stPass.pszName;
        }
    }
}

TEST_F(Plan, TheEnvironmentIsDecidedOnTheVersionsTheJobCarries)
{
    // The versions the decision found come with the job; what the process-wide copies hold
    // at the time does not count.
    Package stPkg = MakePackage("/tmp/pkg/Program.bin", g_mapMain, 11);
    struct CASE {
        const char *pszPublished; // the device's internal version in the process-wide copy
        const char *pszCarried; // the same in the job
        bool bReseal;
    } astCases[] = {
        {"", "GHXRV610R205B07", true},
        {"GHXRV610R205B07", "", false},
    };
    for (const auto &c : astCases) {
        SCOPED_TRACE(std::string("published '") + c.pszPublished + "', carried '" + c.pszCarried + "'");
        UPDATE_CopyField(g_szLocalInnerVersion, c.pszPublished);
        UPDATE_CopyField(g_szImgPubVersion, *c.pszPublished != '\0' ? "R6121P01" : "");
        m_pstJob = std::make_unique<Job>(stPkg, UPDATE_TYPE_UBOOT);
        INSTALL_PLAN_FACTS_S &stFacts = m_pstJob->stJob.stFacts;
        UPDATE_CopyField(stFacts.stVersions.szLocalInner, c.pszCarried);
        UPDATE_CopyField(stFacts.stVersions.szImgPub, *c.pszCarried != '\0' ? "R6121P01" : "");
        m_stPlan = INSTALL_PLAN_S{};
        ASSERT_EQ(INSTALL_BuildPlan(&m_pstJob->stJob, &m_stPlan), 0) << Log();
        ASSERT_EQ(m_stPlan.vecPasses.size(), 1u);
        EXPECT_EQ(m_stPlan.vecPasses[0].bEnvReseal, c.bReseal);
        EXPECT_EQ(m_stPlan.ulEnvSize, c.bReseal ? 0x80000u : 0u);
    }
    g_szLocalInnerVersion[0] = '\0';
    g_szImgPubVersion[0] = '\0';
}

TEST_F(Plan, ChecksRefuseTheRunNamingTheComponent)
{
    struct CASE {
        const char *pszName;
        int iFamily;
        std::uint16_t usType;
        std::function<void(Package &)> fnSetup; // after the package is written
        int iBuild; // result of building
        const char *pszMessage; // expected in the log; null: the plan is valid
    };
    const std::string strLongDir = "/tmp/pkg/" + std::string(60, 'd');
    const CASE astCases[] = {
        {"a valid plan", 8, UPDATE_TYPE_ALL, [](Package &) {}, 0, nullptr},
        {"an entry the run writes lies past the end of the file", 8, UPDATE_TYPE_ALL,
         [](Package &p) { PatchEntry(p.strPath, IDX_ACTIVEX, [](SUB_IMAGE_S &e) { e.FileOffset = 0x7ffff000; }); }, -1,
         "sub image 5 lies beyond the end of the package."},
        // Entries the run does not read are not judged.
        {"an entry the run does not use lies past the end of the file", 8, UPDATE_TYPE_UIMAGE,
         [](Package &p) { PatchEntry(p.strPath, IDX_ACTIVEX, [](SUB_IMAGE_S &e) { e.FileOffset = 0x7ffff000; }); }, 0,
         nullptr},
        {"the configuration entry lies past the end of the file: it is never read", 8, UPDATE_TYPE_CONFIG,
         [](Package &p) {
             PatchEntry(p.strPath, IDX_CONFIG, [](SUB_IMAGE_S &e) {
                 e.FileOffset = 0x7ffff000;
                 e.FileLength = 16;
             });
         },
         0, nullptr},
        {"nothing selected in the package", 8, UPDATE_TYPE_ACTIVEX,
         [](Package &p) { PatchEntry(p.strPath, IDX_ACTIVEX, [](SUB_IMAGE_S &e) { e.FileLength = 0; }); }, -1,
         "none of the selected components is in the package."},
        {"no configuration partition to erase", 8, UPDATE_TYPE_CONFIG,
         [](Package &) { SetFakeDeviceMissing("/dev/mtd3"); }, 0,
         "config cannot be installed: /dev/mtd3 cannot be examined (No such file or directory)."},
        {"larger than the partition", 8, UPDATE_TYPE_ALL,
         [](Package &p) {
             PatchEntry(p.strPath, IDX_KERNEL, [](SUB_IMAGE_S &e) { e.FileLength = 0x800001; });
             WriteFile(p.strPath, ReadFile(p.strPath) + std::string(0x800001, 'k'));
         },
         0, "uImage cannot be installed: 8388609 bytes do not fit /dev/mtd4 (8388608 bytes usable)."},
        {"larger than the good blocks", 8, UPDATE_TYPE_ALL,
         [](Package &) {
             SetFakeDevice("/dev/mtd6", FLASH_DEVICE_INFO_S{4, 0x7e0000, 0x20000, 0x1, 0});
         },
         0, "activex cannot be installed: 2 bytes do not fit /dev/mtd6 (1 bytes usable)."},
        {"a partition that is not there", 8, UPDATE_TYPE_ALL, [](Package &) { SetFakeDeviceMissing("/dev/mtd5"); }, 0,
         "program cannot be installed: /dev/mtd5 cannot be examined (No such file or directory)."},
        {"NOR: a kernel range outside the kernel partition", 3, UPDATE_TYPE_UIMAGE, [](Package &) {}, 0,
         "uImage cannot be installed: flash range 0x0-0xc lies outside its partition /dev/mtd4 (0x270000-0x570000)."},
        {"NOR: inside its partition", 3, UPDATE_TYPE_UIMAGE,
         [](Package &p) { PatchEntry(p.strPath, IDX_KERNEL, [](SUB_IMAGE_S &e) { e.FlashOffset = 0x56fff4; }); }, 0,
         nullptr},
        {"NOR: one byte over its end", 3, UPDATE_TYPE_UIMAGE,
         [](Package &p) { PatchEntry(p.strPath, IDX_KERNEL, [](SUB_IMAGE_S &e) { e.FlashOffset = 0x56fff5; }); }, 0,
         "uImage cannot be installed: flash range 0x56fff5-0x570001 lies outside its partition /dev/mtd4"},
        {"NOR: a chip smaller than the layout", 3, UPDATE_TYPE_UIMAGE,
         [](Package &p) {
             PatchEntry(p.strPath, IDX_KERNEL, [](SUB_IMAGE_S &e) { e.FlashOffset = 0x270000; });
             SetFakeDevice("/dev/mtd0", FLASH_DEVICE_INFO_S{1, 0x100000, 0x10000, 0x100000, 0x100000});
         },
         0,
         "uImage cannot be installed: flash range 0x270000-0x27000c lies beyond the end of /dev/mtd0 (0x100000 bytes)."},
        {"a missing tool", 8, UPDATE_TYPE_ALL, [this](Package &) { SetTools("/tmp/tools/none"); }, 0,
         "uImage cannot be installed: the tool /tmp/tools/none is missing."},
        {"a bad block in the boot environment", 8, UPDATE_TYPE_UBOOT,
         [](Package &) {
             UPDATE_CopyField(g_szLocalInnerVersion, "GHXRV610R205B07");
             UPDATE_CopyField(g_szImgPubVersion, "R6121P01");
             SetFakeDevice("/dev/mtd2", FLASH_DEVICE_INFO_S{4, 0x80000, 0x20000, 0x60000, 0x60000});
         },
         0, "uboot cannot be installed: the boot environment cannot be re-sealed: bad block in /dev/mtd2 at 0x60000."},
        // Where the device record names the environment's devices, the re-seal writes those:
        // they are the ones checked, whatever the usual devices hold.
        {"the record's environment devices: a bad block in its backup copy", 8, UPDATE_TYPE_UBOOT,
         [this](Package &) {
             UPDATE_CopyField(g_szLocalInnerVersion, "GHXRV610R205B07");
             UPDATE_CopyField(g_szImgPubVersion, "R6121P01");
             UseRecordEnv();
             SetFakeDevice("/dev/mtd13", FLASH_DEVICE_INFO_S{4, 0x80000, 0x20000, 0x60000, 0x60000});
         },
         0, "uboot cannot be installed: the boot environment cannot be re-sealed: bad block in /dev/mtd13 at 0x60000."},
        {"the record's environment devices are clean, the usual ones are not", 8, UPDATE_TYPE_UBOOT,
         [this](Package &) {
             UPDATE_CopyField(g_szLocalInnerVersion, "GHXRV610R205B07");
             UPDATE_CopyField(g_szImgPubVersion, "R6121P01");
             UseRecordEnv();
             SetFakeDevice("/dev/mtd2", FLASH_DEVICE_INFO_S{4, 0x80000, 0x20000, 0x60000, 0x60000});
             SetFakeDeviceMissing("/dev/mtd7");
         },
         0, nullptr},
    };
    for (const auto &c : astCases) {
        SCOPED_TRACE(c.pszName);
        ASSERT_EQ(FLASH_InitLayoutKey(c.iFamily, &installtest::g_pstLayout), 0);
        m_device.stRecord.pszEnvDevice = nullptr;
        m_device.stRecord.pszBakDevice = nullptr;
        SetTools("/tmp/tools/nandwrite");
        UseFakeProbe(m_device);
        g_szLocalInnerVersion[0] = '\0';
        RunProgram({"/bin/rm", "-f", UPDATE_LOG_PATH});
        ASSERT_EQ(UPDATE_OpenLog(UPDATE_LOG_PATH), 0);
        Package stPkg = MakePackage("/tmp/pkg/Program.bin", g_mapMain, 11);
        c.fnSetup(stPkg);
        ASSERT_EQ(Build(stPkg, c.usType), c.iBuild) << Log();
        int iCheck = c.iBuild == 0 ? INSTALL_CheckPlan(m_stPlan) : -1;
        std::string strLog = Log();
        if (c.pszMessage == nullptr) {
            EXPECT_EQ(iCheck, 0) << strLog;
            continue;
        }
        EXPECT_EQ(iCheck, -1);
        EXPECT_NE(strLog.find(c.pszMessage), std::string::npos) << strLog;
        EXPECT_NE(strLog.find("install plan refused: nothing written, every partition left untouched."),
                  std::string::npos);
    }
}

TEST_F(Plan, DeviceChecksReturnOneFaultNamingTheDevice)
{
    const char *pszKernel = installtest::g_pstLayout->astComp[FLASH_SLOT_KERNEL].pszDevice;
    SetFakeDevice("/dev/mtd2", FLASH_DEVICE_INFO_S{4, 0x80000, 0x20000, 0x60000, 0x60000});
    SetFakeDeviceMissing("/dev/mtd7");
    FLASH_WRITE_S stHuge;
    FLASH_BuildWrite(installtest::g_pstLayout, false, pszKernel, "/tmp/pkg/Program.bin", FLASH_TYPE_NAND, 0, 0x40000000,
                     0, &stHuge);
    FLASH_WRITE_S stSmall;
    FLASH_BuildWrite(installtest::g_pstLayout, false, pszKernel, "/tmp/pkg/Program.bin", FLASH_TYPE_NAND, 0, 16, 0,
                     &stSmall);
    const FLASH_PART_S *pstKernelRow = FLASH_SlotPart(installtest::g_pstLayout, FLASH_SLOT_KERNEL).pstRow;
    struct CASE {
        const char *pszWhat;
        UPDATE_FAULT_S stFault;
        const char *pszDevice; // null: no fault
        const char *pszReason;
    } astCases[] = {
        {"an image larger than its partition", FLASH_CheckFits(stHuge, pstKernelRow), pszKernel, "do not fit"},
        {"an image that fits", FLASH_CheckFits(stSmall, pstKernelRow), nullptr, ""},
        {"a bad block where the environment goes", FLASH_CheckClean("/dev/mtd2", 0x80000), "/dev/mtd2",
         "bad block in /dev/mtd2 at 0x60000"},
        {"a device that is not there", FLASH_CheckClean("/dev/mtd7", 0x20000), "/dev/mtd7",
         "/dev/mtd7 cannot be examined"},
        {"a clean device", FLASH_CheckClean("/dev/mtd2", 0x40000), nullptr, ""},
    };
    for (const auto &c : astCases) {
        SCOPED_TRACE(c.pszWhat);
        EXPECT_EQ(c.stFault.Failed(), c.pszDevice != nullptr);
        EXPECT_EQ(c.stFault.iCode, c.pszDevice != nullptr ? UPDATE_RET_FAILED : UPDATE_RET_OK);
        EXPECT_EQ(c.stFault.strDevice, c.pszDevice != nullptr ? c.pszDevice : "");
        EXPECT_NE(c.stFault.strReason.find(c.pszReason), std::string::npos) << c.stFault.strReason;
        EXPECT_EQ(c.stFault.strReason.empty(), c.pszDevice == nullptr) << c.stFault.strReason;
    }
}

TEST_F(Plan, APathLongerThanAWordIsHandedToTheToolsAsALink)
{
    const std::string strDir = "/tmp/pkg/" + std::string(60, 'd');
    RunProgram({"/bin/mkdir", "-p", strDir});
    Package stPkg = MakePackage(strDir + "/Program.bin", g_mapMain, 11);
    ASSERT_EQ(Build(stPkg, UPDATE_TYPE_UIMAGE), 0);
    std::string strLink = m_stPlan.strToolFile;
    EXPECT_EQ(strLink, std::string(UPDATE_WorkDir()) + "/Program.bin");
    EXPECT_EQ(ReadFile(strLink), ReadFile(stPkg.strPath));
    EXPECT_EQ(m_stPlan.vecPasses[0].vecSteps[0].stWrite.argvWrite.Words().back(), strLink);
    EXPECT_EQ(INSTALL_CheckPlan(m_stPlan), 0) << Log();
    // Without a scratch directory the long word stays, and the check refuses it.
    ASSERT_EQ(Build(stPkg, UPDATE_TYPE_UIMAGE, false), 0);
    EXPECT_EQ(INSTALL_CheckPlan(m_stPlan), -1);
    EXPECT_NE(
        Log().find("uImage cannot be installed: the command for /dev/mtd4 is refused (Invalid argument: arg num 8 "
                   "arg len " +
                   std::to_string(stPkg.strPath.size()) + ")."),
        std::string::npos)
        << Log();
}

TEST_F(Plan, HandedOverPassesAreCheckedForFitNotForThisProgramsTools)
{
    std::map<std::uint32_t, std::string> mapImages = g_mapMain;
    mapImages[IDX_UPDATER] = "#!/bin/sh\n";
    Package stPkg = MakePackage("/tmp/pkg/Program.bin", mapImages, 11);
    // The same missing tool makes a plan fail when this process does the writing; a pass that is
    // handed over does not use it.
    SetTools("/tmp/tools/none");
    ASSERT_EQ(Build(stPkg, UPDATE_TYPE_ALL | UPDATE_TYPE_RELAUNCH), 0);
    EXPECT_EQ(INSTALL_CheckPlan(m_stPlan), 0) << Log();
    // The plan is not rebuilt: the check asks the probe on every call, so the shrunken device is
    // noticed. The program image has 18 bytes and 0x10 leaves 16.
    SetFakeDevice("/dev/mtd5", FLASH_DEVICE_INFO_S{4, 0x6140000, 0x20000, 0x10, 0});
    EXPECT_EQ(INSTALL_CheckPlan(m_stPlan), -1);
    EXPECT_NE(Log().find("program cannot be installed: 18 bytes do not fit /dev/mtd5 (16 bytes usable)."),
              std::string::npos);
}

namespace {

// The decision of the package check without a device: the head's checksum, nothing refused.
int TakeHeadCrc(std::uint16_t, char *pszHead, char *, std::uint32_t *puCrcNum, UPDATE_DECISION_S *)
{
    const char *pszCrc = std::strrchr(pszHead, '$');
    *puCrcNum = pszCrc != nullptr ? static_cast<std::uint32_t>(std::strtoul(pszCrc + 1, nullptr, 10)) : 0;
    return 0;
}

} // namespace

// -force skips the checksum of a package this program installs itself, but never that of a
// download joined without validators: only the checksum can show two files were joined.
TEST_F(Plan, PackageCheckKeepsTheChecksumOfAJoinedDownloadUnderForce)
{
    struct Case {
        const char *pszWhat;
        std::uint16_t usForce;
        std::uint16_t usCheck;
        bool bJoined;
        bool bGoodCrc;
        int iResult;
    };
    const INSTALL_CHECK_OPS_S stOps{TakeHeadCrc, PACKET_CheckCrcFd, INSTALL_BuildPlan};
    for (const Case &c : {
             Case{"wrong checksum", 0, 0, false, false, UPDATE_RET_BAD_CRC},
             Case{"wrong checksum, -force", 1, 0, false, false, 0},
             Case{"joined, wrong checksum, -force", 1, 0, true, false, UPDATE_RET_BAD_CRC},
             Case{"joined, wrong checksum, -force -check", 1, 1, true, false, UPDATE_RET_BAD_CRC},
             Case{"joined, right checksum, -force", 1, 0, true, true, 0},
         }) {
        SCOPED_TRACE(c.pszWhat);
        MakePackage("/tmp/pkg/Program.bin", g_mapMain, 11, c.bGoodCrc);
        UPDATE_PARAM_PTR param = UPDATE_NewParam();
        param->usUpdateType = UPDATE_TYPE_ALL;
        param->usForceFlag = c.usForce;
        param->usCheckFlag = c.usCheck;
        char szBin[] = "/tmp/pkg/Program.bin";
        char szHead[PACKET_HEAD_TEXT_SIZE] = {};
        char szCompat[PACKET_COMPAT_LIST_SIZE] = {};
        INSTALL_PACKAGE_CHECK_S stCheck;
        stCheck.pstLayout = installtest::g_pstLayout;
        stCheck.pszBinFile = szBin;
        stCheck.pszHead = szHead;
        stCheck.pszCompatList = szCompat;
        stCheck.pszKeyDir = "/tmp/pkg/no-keys";
        stCheck.pfnWorkDir = UPDATE_WorkDir;
        stCheck.bJoinedUnchecked = c.bJoined;
        EXPECT_EQ(INSTALL_CheckPackage(stOps, param.get(), &stCheck), c.iResult);
        if (c.iResult == 0) {
            // The passes check it again unless it was checked here.
            EXPECT_EQ(stCheck.stJob.bJoinedUnchecked, c.bJoined);
        }
        UPDATE_RemoveWorkDir();
    }
}

// The copy of a package from a place others can write and its checksum publish their bytes.
TEST_F(Plan, PackageCopyAndChecksumPublishTheirBytes)
{
    ASSERT_EQ(RunProgram({"/bin/sh", "-c", "mkdir -p /tmp/pkg/open && chmod 0777 /tmp/pkg/open"}), 0);
    Package stPkg = MakePackage("/tmp/pkg/open/Program.bin", g_mapMain, 11);
    const auto ullSize = static_cast<std::uint64_t>(ReadFile(stPkg.strPath).size());
    UPDATE_StatusBegin(true);
    INSTALL_PACKAGE_S stBytes;
    ASSERT_EQ(INSTALL_OpenPackage(stPkg.strPath.c_str(), UPDATE_WorkDir, &stBytes), 0);
    ASSERT_TRUE(stBytes.bCopied);
    UPDATE_STATUS_REC_S stRec = UPDATE_StatusNow();
    EXPECT_EQ(stRec.ePhase, UPDATE_PHASE_COPY);
    EXPECT_EQ(stRec.ullDone, ullSize);
    EXPECT_EQ(stRec.ullTotal, ullSize);
    const std::string strHead = ReadFile(stPkg.strPath).substr(0, PACKET_HEAD_TEXT_SIZE);
    const auto ulCrc = static_cast<std::uint32_t>(std::strtoul(std::strrchr(strHead.c_str(), '$') + 1, nullptr, 10));
    EXPECT_EQ(PACKET_CheckCrcFd(ulCrc, stBytes.fd.get()), 0);
    stRec = UPDATE_StatusNow();
    EXPECT_EQ(stRec.ePhase, UPDATE_PHASE_CHECKSUM);
    EXPECT_EQ(stRec.ullDone, ullSize - PACKET_PAYLOAD_OFFSET);
    EXPECT_EQ(stRec.ullTotal, ullSize - PACKET_PAYLOAD_OFFSET);
    // What a reader finds is the same record.
    UPDATE_STATUS_REC_S stFile;
    ASSERT_TRUE(UPDATE_StatusParse(ReadFile(UPDATE_STATUS_FILE), &stFile));
    EXPECT_EQ(stFile.ePhase, UPDATE_PHASE_CHECKSUM);
    EXPECT_EQ(stFile.ullDone, ullSize - PACKET_PAYLOAD_OFFSET);
    UPDATE_StatusStop();
    UPDATE_RemoveWorkDir();
}
