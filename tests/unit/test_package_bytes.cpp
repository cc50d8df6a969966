// The package opened once: where it is read in place, where it is copied into the run's private
// directory first, and that the copy holds what was opened whatever happens to the name after.
#include "install/package_bytes.h"

#include "download_limit.h"
#include "package_file.h"
#include "test_env.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace testenv;

namespace {

// Handed to INSTALL_OpenPackage as a callback that names the private directory. The pointer leads
// into a static string and holds until the next call, which makes a new directory and replaces the
// text.
const char *TestWorkDir()
{
    static std::string s_strDir;
    s_strDir = MakeTempDir("work");
    chmod(s_strDir.c_str(), 0700);
    return s_strDir.c_str();
}

// pread takes its own offset, so the data come from the start of the file wherever the descriptor
// stands, and its position does not move. End of file and a read error both end the loop with what
// was read so far.
std::string ReadFd(int iFd)
{
    std::string strData;
    char acBuf[4096];
    ssize_t n = 0;
    for (off_t at = 0; (n = pread(iFd, acBuf, sizeof(acBuf), at)) > 0; at += n) {
        strData.append(acBuf, static_cast<std::size_t>(n));
    }
    return strData;
}

// A directory on the disk of the build tree, outside memory.
std::string DiskDir()
{
    // readlink adds no terminating NUL, so the length it returns decides how much of the buffer is
    // used.
    char szExe[4096] = {};
    ssize_t n = readlink("/proc/self/exe", szExe, sizeof(szExe) - 1);
    std::string strDir = std::string(szExe, n > 0 ? static_cast<std::size_t>(n) : 0);
    // Cuts the program's own name: /build/unit_tests gives /build/package_bytes.disk.
    strDir = strDir.substr(0, strDir.rfind('/')) + "/package_bytes.disk";
    // mkdir fails on an existing directory, so one left by an earlier run is removed first,
    // together with its files.
    RunProgram({"rm", "-rf", strDir});
    mkdir(strDir.c_str(), 0755);
    return strDir;
}

// 300014 bytes, or 74 reads of ReadFd's buffer: a copy that stops after its first block would not
// compare equal.
const std::string kData = "package bytes " + std::string(300000, 'p');

} // namespace

TEST(PackageBytes, ReadInPlaceOnlyWhereNobodyButRootCanChangeIt)
{
    // Together the cases draw the line: a package is read in place when root owns it, others
    // cannot write it, no directory on its way lets others swap it, and it lies in memory. The
    // copied cases break one of these conditions at a time.
    struct CASE_S {
        const char *pszName;
        // Creates the files and returns the path. It runs inside the loop, so a case finds its
        // files freshly made.
        std::function<std::string()> fnPlace; // the path given to the run
        bool bCopied;
    } astCases[] = {
        {"root's file in root's directory in /tmp",
         [] {
             std::string d = MakeTempDir("pkg");
             WriteFile(d + "/Program.bin", kData);
             return d + "/Program.bin";
         },
         false},
        {"root's file in sticky /tmp itself",
         [] {
             // The sticky bit keeps users from renaming or removing files they do not own, so a
             // directory open to everybody is acceptable here.
             WriteFile("/tmp/Program.bin", kData);
             return std::string("/tmp/Program.bin");
         },
         false},
        {"a link to root's file in root's directory",
         [] {
             std::string d = MakeTempDir("pkg");
             WriteFile(d + "/Program.bin", kData);
             // symlink fails when the name exists, so a link from an earlier run has to go first.
             unlink("/tmp/pkg-link");
             symlink((d + "/Program.bin").c_str(), "/tmp/pkg-link");
             return std::string("/tmp/pkg-link");
         },
         false},
        {"writable by others",
         [] {
             std::string d = MakeTempDir("pkg");
             WriteFile(d + "/Program.bin", kData, 0666);
             return d + "/Program.bin";
         },
         true},
        {"another user's file",
         [] {
             std::string d = MakeTempDir("pkg");
             WriteFile(d + "/Program.bin", kData);
             chown((d + "/Program.bin").c_str(), 65534, 65534);
             return d + "/Program.bin";
         },
         true},
        {"root's file in another user's directory",
         [] {
             std::string d = MakeTempDir("pkg");
             WriteFile(d + "/Program.bin", kData);
             // The file itself cannot be written by its neighbour, but the owner of a directory
             // may remove it and put another under the same name.
             chown(d.c_str(), 65534, 65534);
             return d + "/Program.bin";
         },
         true},
        {"root's file in a directory open to all, not sticky",
         [] {
             std::string d = MakeTempDir("pkg");
             WriteFile(d + "/Program.bin", kData);
             // Sets 0777 without the sticky bit, which lets other users replace the file; this is
             // what separates the case from /tmp itself.
             chmod(d.c_str(), 0777);
             return d + "/Program.bin";
         },
         true},
        {"root's file below a directory of another user",
         [] {
             std::string d = MakeTempDir("pkg");
             mkdir((d + "/sub").c_str(), 0755);
             WriteFile(d + "/sub/Program.bin", kData);
             // The direct parent is root's, but the owner of the directory above can rename sub
             // away and put up another, so the whole path counts.
             chown(d.c_str(), 65534, 65534);
             return d + "/sub/Program.bin";
         },
         true},
        {"root's file outside memory",
         [] {
             std::string d = DiskDir();
             WriteFile(d + "/Program.bin", kData);
             return d + "/Program.bin";
         },
         true},
    };
    for (const auto &stCase : astCases) {
        SCOPED_TRACE(stCase.pszName);
        std::string strGiven = stCase.fnPlace();
        INSTALL_PACKAGE_S stPkg;
        std::string strOut;
        int iRet = -1;
        strOut = CaptureStdout([&] { iRet = INSTALL_OpenPackage(strGiven.c_str(), TestWorkDir, &stPkg); });
        ASSERT_EQ(iRet, 0) << strOut;
        EXPECT_EQ(stPkg.bCopied, stCase.bCopied);
        // The content is checked through the descriptor and through the path, as both must lead to
        // the same bytes.
        EXPECT_EQ(ReadFd(stPkg.fd.get()), kData);
        EXPECT_EQ(ReadFile(stPkg.strPath), kData) << stPkg.strPath;
        char szReal[4096];
        // Resolves links, so for the link case the expected path is that of the file behind
        // /tmp/pkg-link, not of the link.
        ASSERT_NE(realpath(strGiven.c_str(), szReal), nullptr);
        if (stCase.bCopied) {
            // The copy belongs to root and is closed to group and others.
            EXPECT_EQ(FileKind(stPkg.strPath), "file 0 600");
            EXPECT_NE(stPkg.strPath, szReal);
            // What the name holds from now on is none of the run's business.
            WriteFile(strGiven, "tampered");
            EXPECT_EQ(ReadFd(stPkg.fd.get()), kData);
            EXPECT_EQ(ReadFile(stPkg.strPath), kData);
        } else {
            EXPECT_EQ(stPkg.strPath, szReal);
        }
    }
    // These two lie in /tmp itself, outside the directories made per case.
    unlink("/tmp/Program.bin");
    unlink("/tmp/pkg-link");
}

TEST(PackageBytes, RefusedWhenNoCopyCanBeMade)
{
    std::string d = MakeTempDir("pkg");
    // A directory of another user rules out reading in place, so the large file has to be copied
    // and meets the size limit on the way.
    chown(d.c_str(), 65534, 65534);
    struct CASE_S {
        const char *pszName;
        std::function<void(const std::string &)> fnPlace;
        // 1000 is far below the 300014 bytes of kData. The cases that are not about size use 0,
        // the value that is also put back after each run.
        std::uint64_t ullBound;
        const char *pszMessage;
    } astCases[] = {
        {"a FIFO under the name", [](const std::string &p) { mkfifo(p.c_str(), 0666); }, 0, "Get version failed"},
        {"nothing under the name", [](const std::string &) {}, 0, "Get version failed"},
        {"larger than the download limit", [](const std::string &p) { WriteFile(p, kData, 0666); }, 1000,
         "package refused: more than 1000 bytes, the limit set by the flash partitions and the package head."},
    };
    for (const auto &stCase : astCases) {
        SCOPED_TRACE(stCase.pszName);
        std::string strPath = d + "/Program.bin";
        unlink(strPath.c_str());
        stCase.fnPlace(strPath);
        UPDATE_SetPackageBound(stCase.ullBound);
        INSTALL_PACKAGE_S stPkg;
        int iRet = 0;
        std::string strOut = CaptureStdout([&] { iRet = INSTALL_OpenPackage(strPath.c_str(), TestWorkDir, &stPkg); });
        // The bound is set outside the call and would reach later tests, so it is reset before the
        // checks.
        UPDATE_SetPackageBound(0);
        EXPECT_EQ(iRet, -1);
        EXPECT_NE(strOut.find(stCase.pszMessage), std::string::npos) << strOut;
        // After a refusal the caller holds no open descriptor.
        EXPECT_FALSE(stPkg.fd.valid());
    }
}

TEST(PackageBytes, WithoutWorkDirectoryReadInPlace)
{
    // A caller that writes and runs nothing (the package tool's check) reads any file it is given.
    std::string d = MakeTempDir("pkg");
    WriteFile(d + "/Program.bin", kData, 0666);
    INSTALL_PACKAGE_S stPkg;
    // No callback means no place for a copy. The same mode 0666 leads to a copy in the first test,
    // where a directory is offered.
    ASSERT_EQ(INSTALL_OpenPackage((d + "/Program.bin").c_str(), nullptr, &stPkg), 0);
    EXPECT_FALSE(stPkg.bCopied);
    EXPECT_EQ(stPkg.strPath, d + "/Program.bin");
    EXPECT_EQ(ReadFd(stPkg.fd.get()), kData);
}

// The package name leads to a regular file or is refused before anything is opened: a FIFO
// whose writer waits for a reader stays unopened (the writer would get through otherwise), and
// so does a device or a socket, also behind a link.
TEST(PackageBytes, OnlyARegularFileIsOpened)
{
    const std::string strDir = MakeTempDir("names");
    WriteFile(strDir + "/pkg", "package bytes");
    ASSERT_EQ(mkfifo((strDir + "/fifo").c_str(), 0666), 0);
    // Binding leaves a socket entry in the directory that outlasts the Python process.
    ASSERT_EQ(RunProgram({"python3", "-c", "import socket,sys; s=socket.socket(socket.AF_UNIX); s.bind(sys.argv[1])",
                          strDir + "/sock"}),
              0);
    struct Case {
        const char *pszWhat;
        std::string strTarget; // what the name is made a link to, or "" for the entry itself
        std::string strName;
        bool bOpened;
    };
    const Case aCases[] = {
        {"a regular file", "", strDir + "/pkg", true},
        {"a link to a regular file", strDir + "/pkg", strDir + "/l-pkg", true},
        {"a FIFO", "", strDir + "/fifo", false},
        {"a link to a FIFO", strDir + "/fifo", strDir + "/l-fifo", false},
        {"a link to a device", "/dev/zero", strDir + "/l-dev", false},
        {"a socket", "", strDir + "/sock", false},
        {"a directory", "", strDir, false},
        {"a dangling link", strDir + "/none", strDir + "/l-none", false},
    };
    for (const Case &c : aCases) {
        SCOPED_TRACE(c.pszWhat);
        if (!c.strTarget.empty()) {
            // Cases with a target get their link here; the others name an entry made above.
            ASSERT_EQ(symlink(c.strTarget.c_str(), c.strName.c_str()), 0);
        }
        // Closes the descriptor at the end of the turn, so the cases do not pile up open files.
        UniqueFd fd(UPDATE_OpenPackageFile(c.strName.c_str()));
        EXPECT_EQ(static_cast<bool>(fd), c.bOpened);
        if (c.bOpened) {
            EXPECT_EQ(ReadFd(fd.get()), "package bytes");
            // The descriptor must come back in ordinary blocking mode, even if the flag was used
            // while opening.
            EXPECT_EQ(fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0);
        }
    }
    // A writer of the FIFO would have been let through by any open of it for reading.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child blocks in its open until a reader comes. If none does, SIGALRM ends it after
        // two seconds, so the test cannot hang.
        alarm(2);
        // Exit status 1 means that somebody opened the FIFO for reading.
        int iFd = open((strDir + "/fifo").c_str(), O_WRONLY);
        _exit(iFd >= 0 ? 1 : 0);
    }
    usleep(200 * 1000); // the writer is waiting in its open
    INSTALL_PACKAGE_S stPkg;
    std::string strOut =
        CaptureStdout([&] { EXPECT_EQ(INSTALL_OpenPackage((strDir + "/l-fifo").c_str(), TestWorkDir, &stPkg), -1); });
    // The package is given by its link, and the message names the link as given, not the FIFO
    // behind it.
    EXPECT_NE(strOut.find("package " + strDir + "/l-fifo is no regular file, not opened.\n"), std::string::npos)
        << strOut;
    int iStatus = 0;
    ASSERT_EQ(waitpid(pid, &iStatus, 0), pid);
    // Death by SIGALRM proves that the open was still waiting, so the refusal came without
    // touching the FIFO.
    EXPECT_TRUE(WIFSIGNALED(iStatus) && WTERMSIG(iStatus) == SIGALRM) << "the FIFO's writer got through";
}
