// Files under fixed names in /tmp and the run's private directory, against what another user
// (nobody) put there first.
#include "test_env.h"
#include "tmp_file.h"
#include "update/entry.h"
#include "workdir.h"
#include "update_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace testenv;

namespace {

const std::string kName = "/tmp/fixed-name";

struct stat Lstat(const std::string &strPath)
{
    struct stat st {};
    EXPECT_EQ(lstat(strPath.c_str(), &st), 0) << strPath;
    return st;
}

class TmpFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        RunProgram({"rm", "-rf", kName});
        WriteFile("/var/victim", "root's own\n", 0600);
    }
    void TearDown() override
    {
        RunProgram({"rm", "-rf", kName});
        UPDATE_RemoveWorkDir();
    }

    // Writes the text through the descriptor and closes it.
    static void Put(int iFd, const std::string &strText)
    {
        ASSERT_GE(iFd, 0) << std::strerror(errno);
        ASSERT_EQ(write(iFd, strText.data(), strText.size()), static_cast<ssize_t>(strText.size()));
        close(iFd);
    }
};

} // namespace

// Whatever is under the name gives way to a new file of root's with the mode asked for.
TEST_F(TmpFile, CreateReplacesWhatAnyoneLeftThere)
{
    SKIP_WITHOUT_OTHER_USER();
    for (const char *pszPlant :
         {"ln -s /var/victim /tmp/fixed-name", "echo theirs > /tmp/fixed-name", "mkfifo /tmp/fixed-name",
          "mkdir -p /tmp/fixed-name/a/b && touch /tmp/fixed-name/a/b/f",
          "mkdir /tmp/fixed-name && ln -s /var /tmp/fixed-name/l"}) {
        SCOPED_TRACE(pszPlant);
        RunProgram({"rm", "-rf", kName});
        ASSERT_EQ(RunAsNobody(pszPlant), 0);
        mode_t uMask = umask(0077);
        Put(UPDATE_CreateTmpFile(kName.c_str(), O_WRONLY, 0640), "mine");
        umask(uMask);
        EXPECT_EQ(FileKind(kName), "file 0 640");
        EXPECT_EQ(ReadFile(kName), "mine");
        EXPECT_EQ(ReadFile("/var/victim"), "root's own\n");
        EXPECT_TRUE(UPDATE_MadeHere(kName.c_str()));
    }
    // The tree below a planted directory is removed, never what a link in it points to.
    EXPECT_TRUE(FileExists("/var/victim"));
}

// A planted tree of any depth gives way, its paths far longer than PATH_MAX, and the links in it
// (to root's file, to root's directory) are removed, never followed.
TEST_F(TmpFile, PlantedTreesOfAnyDepthAreRemoved)
{
    SKIP_WITHOUT_OTHER_USER();
    ASSERT_EQ(mkdir("/var/victimdir", 0700), 0);
    WriteFile("/var/victimdir/keep", "root's own\n", 0600);
    for (int iDepth : {40, 3000}) {
        SCOPED_TRACE(iDepth);
        RunProgram({"rm", "-rf", kName});
        ASSERT_EQ(RunAsNobody("cd /tmp && python3 -c \"import os\n"
                              "os.mkdir('fixed-name'); os.chdir('fixed-name')\n"
                              "for i in range(" +
                              std::to_string(iDepth) +
                              "):\n"
                              "    os.symlink('/var/victim', 'f'); os.symlink('/var/victimdir', 'l')\n"
                              "    open('x', 'w').close(); os.mkfifo('p'); os.mkdir('e')\n"
                              "    os.mkdir('d'); os.chdir('d')\n\""),
                  0);
        Put(UPDATE_CreateTmpFile(kName.c_str(), O_WRONLY, 0644), "mine");
        EXPECT_EQ(FileKind(kName), "file 0 644");
        EXPECT_EQ(ReadFile(kName), "mine");
        // Not walked while the name was wanted: the whole tree went into the run's own directory
        // with one rename, and goes with it.
        const std::string strDir = UPDATE_WorkDir();
        std::string strList;
        EXPECT_EQ(RunProgram({"ls", "-A", strDir}, &strList), 0);
        EXPECT_EQ(strList.rfind("aside.", 0), 0u) << strList;
        EXPECT_EQ(std::count(strList.begin(), strList.end(), '\n'), 1) << strList;
        if (iDepth == 40) {
            UPDATE_RemoveWorkDir();
            EXPECT_FALSE(FileExists(strDir));
        } else {
            RunProgram({"rm", "-rf", strDir});
            UPDATE_RemoveWorkDir();
        }
    }
    EXPECT_EQ(ReadFile("/var/victim"), "root's own\n");
    EXPECT_EQ(ReadFile("/var/victimdir/keep"), "root's own\n");
    RunProgram({"rm", "-rf", "/var/victimdir"});
}

// After a failed direct loading the board's /tmp/reboot is run, as root: only when it is root's
// own regular file that no one else may write. Judged on the file opened, not by its name.
TEST_F(TmpFile, RebootProgramRunsOnlyAsRootsOwnFile)
{
    SKIP_WITHOUT_OTHER_USER();
    const std::string strScript = "#!/bin/sh\ntouch /tmp/reboot-ran\n";
    WriteFile("/var/rootscript", strScript, 0755);
    struct Case {
        const char *pszWhat;
        const char *pszPlant; // run as root when it starts with "root:", otherwise as nobody
        bool bRuns;
    };
    const Case aCases[] = {
        {"root's own file", "root:printf '#!/bin/sh\\ntouch /tmp/reboot-ran\\n' > /tmp/reboot; chmod 755 /tmp/reboot",
         true},
        {"another user's file", "printf '#!/bin/sh\\ntouch /tmp/reboot-ran\\n' > /tmp/reboot; chmod 777 /tmp/reboot",
         false},
        {"root's file the group may write", "root:cp /var/rootscript /tmp/reboot; chmod 775 /tmp/reboot", false},
        {"root's file anyone may write", "root:cp /var/rootscript /tmp/reboot; chmod 757 /tmp/reboot", false},
        {"a link to root's own script", "ln -s /var/rootscript /tmp/reboot", false},
        {"a second name of another program of root's", "root:cp /var/rootscript /tmp/rs && ln /tmp/rs /tmp/reboot",
         false},
        {"a FIFO", "mkfifo -m 666 /tmp/reboot", false},
        {"a directory", "mkdir /tmp/reboot", false},
    };
    for (const Case &c : aCases) {
        SCOPED_TRACE(c.pszWhat);
        RunProgram({"rm", "-rf", "/tmp/reboot", "/tmp/reboot-ran", "/tmp/rs"});
        std::string strPlant = c.pszPlant;
        if (strPlant.rfind("root:", 0) == 0) {
            ASSERT_EQ(RunProgram({"/bin/sh", "-c", strPlant.substr(5)}), 0);
        } else {
            ASSERT_EQ(RunAsNobody(strPlant), 0);
        }
        int iRet = 99;
        std::string strOut = CaptureStdout([&] { iRet = UPDATE_RunRootProgram("/tmp/reboot"); });
        EXPECT_EQ(FileExists("/tmp/reboot-ran"), c.bRuns);
        EXPECT_EQ(iRet, c.bRuns ? 0 : -1);
        if (!c.bRuns) {
            EXPECT_NE(strOut.find("/tmp/reboot"), std::string::npos) << "the skip is logged: " << strOut;
        }
    }
    // Nothing there: nothing run, nothing to tell.
    RunProgram({"rm", "-rf", "/tmp/reboot", "/tmp/reboot-ran"});
    EXPECT_EQ(CaptureStdout([] { EXPECT_EQ(UPDATE_RunRootProgram("/tmp/reboot"), -1); }), "");
}

// The progress and status files are written many times: this process's own file is kept (a
// reader may hold it open), anything else is replaced.
TEST_F(TmpFile, OpenKeepsOnlyThisUsersOwnFile)
{
    SKIP_WITHOUT_OTHER_USER();
    Put(UPDATE_OpenTmpFile(kName.c_str(), O_WRONLY | O_TRUNC, 0644), "first, longer");
    ino_t ino = Lstat(kName).st_ino;
    ASSERT_EQ(chmod(kName.c_str(), 0666), 0);
    Put(UPDATE_OpenTmpFile(kName.c_str(), O_WRONLY | O_TRUNC, 0644), "second");
    EXPECT_EQ(ReadFile(kName), "second");
    EXPECT_EQ(Lstat(kName).st_ino, ino);
    EXPECT_EQ(Lstat(kName).st_mode & 07777, 0644u);

    // A second name of root's file (a hard link, as another user may make where the kernel lets
    // them): the write would reach the other file.
    ASSERT_EQ(link(kName.c_str(), "/tmp/fixed-name.2"), 0);
    Put(UPDATE_OpenTmpFile(kName.c_str(), O_WRONLY | O_TRUNC, 0644), "third");
    EXPECT_EQ(ReadFile("/tmp/fixed-name.2"), "second");
    EXPECT_EQ(ReadFile(kName), "third");
    unlink("/tmp/fixed-name.2");

    // Another user's FIFO would block the open: it is replaced, never opened.
    unlink(kName.c_str());
    ASSERT_EQ(RunAsNobody("mkfifo -m 666 /tmp/fixed-name"), 0);
    Put(UPDATE_OpenTmpFile(kName.c_str(), O_WRONLY | O_TRUNC, 0644), "fourth");
    EXPECT_EQ(FileKind(kName), "file 0 644");
    EXPECT_EQ(ReadFile(kName), "fourth");
}

TEST_F(TmpFile, MadeHereOnlyForTheFileThisProcessMade)
{
    SKIP_WITHOUT_OTHER_USER();
    EXPECT_FALSE(UPDATE_MadeHere(kName.c_str()));
    Put(UPDATE_CreateTmpFile(kName.c_str(), O_WRONLY, 0700), "mine");
    EXPECT_TRUE(UPDATE_MadeHere(kName.c_str()));
    // Removed and made again by someone else: not the file this process made.
    unlink(kName.c_str());
    ASSERT_EQ(RunAsNobody("echo theirs > /tmp/fixed-name"), 0);
    EXPECT_FALSE(UPDATE_MadeHere(kName.c_str()));
    unlink(kName.c_str());
    WriteFile(kName, "root's, but not made here", 0700);
    EXPECT_FALSE(UPDATE_MadeHere(kName.c_str()));
}

TEST_F(TmpFile, CopiesAreWholeAndNewOrRemoved)
{
    SKIP_WITHOUT_OTHER_USER();
    std::string strSrc = MakeTempDir("src") + "/big";
    std::string strData(200001, 'x');
    for (std::size_t i = 0; i < strData.size(); ++i) {
        strData[i] = static_cast<char>(i * 7);
    }
    WriteFile(strSrc, strData);
    ASSERT_EQ(RunAsNobody("ln -s /var/victim /tmp/fixed-name"), 0);
    ASSERT_EQ(UPDATE_CopyToTmp(strSrc.c_str(), kName.c_str(), 0644), 0);
    EXPECT_TRUE(ReadFile(kName) == strData);
    EXPECT_EQ(ReadFile("/var/victim"), "root's own\n");
    EXPECT_EQ(FileKind(kName), "file 0 644");

    ASSERT_EQ(UPDATE_CopySelf(kName.c_str()), 0);
    EXPECT_TRUE(ReadFile(kName) == ReadFile("/proc/self/exe"));
    EXPECT_EQ(FileKind(kName), "file 0 700");
    EXPECT_TRUE(UPDATE_MadeHere(kName.c_str()));

    // A source that cannot be read leaves nothing behind; neither does a full file system.
    EXPECT_EQ(UPDATE_CopyToTmp("/nonexistent", kName.c_str(), 0644), -1);
    std::string strFull = MakeTempDir("full");
    ASSERT_EQ(RunProgram({"mount", "-t", "tmpfs", "-o", "size=64k", "full", strFull}), 0);
    EXPECT_EQ(UPDATE_CopyToTmp(strSrc.c_str(), (strFull + "/copy").c_str(), 0644), -1);
    EXPECT_FALSE(FileExists(strFull + "/copy"));
    ASSERT_EQ(RunProgram({"umount", strFull}), 0);
}

// Scratch files live in one directory of root's alone, made fresh for the run.
TEST(WorkDir, PrivateFreshAndRemovedWithItsFiles)
{
    SKIP_WITHOUT_OTHER_USER();
    mode_t uMask = umask(0);
    const char *pszDir = UPDATE_WorkDir();
    umask(uMask);
    ASSERT_NE(pszDir, nullptr);
    std::string strDir = pszDir;
    EXPECT_EQ(strDir.rfind("/tmp/", 0), 0u) << strDir;
    EXPECT_EQ(FileKind(strDir), "dir 0 700");
    EXPECT_EQ(std::string(UPDATE_WorkDir()), strDir);
    // Another user can neither look in nor put anything there.
    EXPECT_NE(RunAsNobody("ls " + strDir), 0);
    EXPECT_NE(RunAsNobody("touch " + strDir + "/planted"), 0);

    WriteFile(strDir + "/scratch", "x");
    ASSERT_EQ(mkdir((strDir + "/sub").c_str(), 0700), 0);
    WriteFile(strDir + "/sub/more", "y");
    UPDATE_RemoveWorkDir();
    EXPECT_FALSE(FileExists(strDir));
    const char *pszNext = UPDATE_WorkDir();
    ASSERT_NE(pszNext, nullptr);
    EXPECT_NE(std::string(pszNext), strDir);
    UPDATE_RemoveWorkDir();
    UPDATE_RemoveWorkDir();
}

TEST(WorkDir, NoDirectoryWithoutAWritableTmp)
{
    UPDATE_RemoveWorkDir();
    // The console copy is captured in a file of /tmp, made before a read-only /tmp covers it.
    BeginCapture();
    int iRo = mount("rotmp", "/tmp", "tmpfs", MS_RDONLY, nullptr);
    const char *pszDir = UPDATE_WorkDir();
    int iRw = umount2("/tmp", 0);
    std::string strOut = EndCapture();
    ASSERT_EQ(iRo, 0);
    ASSERT_EQ(iRw, 0);
    EXPECT_EQ(pszDir, nullptr);
    EXPECT_NE(strOut.find("failed to make a work directory in /tmp: Read-only file system\n"), std::string::npos)
        << strOut;
    EXPECT_NE(UPDATE_WorkDir(), nullptr);
    UPDATE_RemoveWorkDir();
}

// A tree its owner keeps filling does not hold whoever removes it: the removal gives up at its
// bound, and what is left stays.
TEST(WorkDir, RemovalOfALiveTreeIsBounded)
{
    const std::string strTree = MakeTempDir("live");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (chdir(strTree.c_str()) != 0) {
            _exit(1);
        }
        for (unsigned long i = 0;; ++i) {
            const std::string strName = std::to_string(i);
            if (mkdir(strName.c_str(), 0700) == 0) {
                int iFd = open((strName + "/f").c_str(), O_CREAT | O_WRONLY, 0600);
                if (iFd >= 0) {
                    close(iFd);
                }
            }
        }
    }
    usleep(100 * 1000);
    struct timespec stStart {};
    struct timespec stEnd {};
    clock_gettime(CLOCK_MONOTONIC, &stStart);
    int iRet = UPDATE_RemoveBounded(strTree.c_str());
    int iErr = errno;
    clock_gettime(CLOCK_MONOTONIC, &stEnd);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    EXPECT_EQ(iRet, -1);
    EXPECT_EQ(iErr, ETIMEDOUT) << std::strerror(iErr);
    const long long llMs = (stEnd.tv_sec - stStart.tv_sec) * 1000LL + (stEnd.tv_nsec - stStart.tv_nsec) / 1000000;
    EXPECT_LT(llMs, 10LL * UPDATE_REMOVE_MAX_MS) << "the bound is " << UPDATE_REMOVE_MAX_MS << " ms";
    EXPECT_EQ(UPDATE_RemovePath(strTree.c_str()), 0) << "once its writer is gone";
    EXPECT_FALSE(FileExists(strTree));
}
