// The closing line of a failed run, decided from the run's result, fault record and writes.
#include "update/closing.h"
#include "update_fault.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Holds the closing line to its exact wording and the run record to its rules. Small builders fill
// the fault fields a given kind uses, a table joins each fault with a result code and a list of
// partition writes, and UPDATE_ClosingLine has to return the whole line character for character.
// Each expected line runs in the same order: what went wrong, what became of the partitions, what
// the operator should do next. The second test follows the shared record that collects a run's
// faults and writes, from one clearing to the next.
UPDATE_FAULT_S Fault(int iCode, UPDATE_FAULT_KIND_E eKind, std::string strSubject = "", std::string strDetail = "",
                     std::string strReason = "")
{
    UPDATE_FAULT_S stFault = UPDATE_Fault(iCode, std::move(strReason));
    // Set after UPDATE_Fault so that it replaces whatever kind that call chose; the code and the
    // reason stay.
    stFault.eKind = eKind;
    stFault.strSubject = std::move(strSubject);
    stFault.strDetail = std::move(strDetail);
    return stFault;
}

// Takes the fault by value and returns it, so calls nest: Sizes(Fault(...), 20000000, 46504224)
// reads as "20000000 of 46504224 bytes" for a cut file. A need of 0 means the total is unknown:
// the dropped download then says "after 500000 bytes" with no "of".
UPDATE_FAULT_S Sizes(UPDATE_FAULT_S stFault, std::uint64_t ullHave, std::uint64_t ullNeed, std::uint64_t ullFree = 0)
{
    stFault.ullHave = ullHave;
    stFault.ullNeed = ullNeed;
    stFault.ullFree = ullFree;
    return stFault;
}

UPDATE_FAULT_S Download(int iCause, std::string strHost, int iPort, std::string strStore = "", long lValue = 0)
{
    UPDATE_FAULT_S stFault = Fault(UPDATE_RET_FAILED, UPDATE_FAULT_DOWNLOAD, std::move(strHost), std::move(strStore));
    // Selects the sentence and the advice among the downloads, which all share one kind and one
    // result code.
    stFault.iCause = iCause;
    stFault.iPort = iPort;
    stFault.lValue = lValue;
    return stFault;
}

// The middle part of the line as long as no write has started. Kept in one place because the
// wording is the same whether the list of writes is empty or holds only planned ones, as in the
// stalled case.
const std::string NOTHING = "nothing written: every partition keeps its contents";

// The result and the fault's own code are separate inputs and may differ: the cut copy ends with
// UPDATE_RET_BAD_CRC while its fault carries UPDATE_RET_FAILED, and the line still speaks of the
// cut.
struct CASE_S {
    const char *pszName;
    // Decides the opening words: UPDATE_RET_NO_UPDATE gives "update not done", the other results
    // here "update failed". With an empty fault it is also the sole source of the cause, as for
    // UPDATE_RET_STALLED.
    int iResult;
    UPDATE_FAULT_S stFault;
    std::vector<UPDATE_PART_WRITE_S> vecWrites;
    // Compared in full, so a change to the wording, the punctuation or the advice has to be made
    // here as well.
    std::string strLine;
};

UPDATE_FAULT_S TmpFull()
{
    // For this kind ullHave is the package's size, ullNeed the most that may be taken and ullFree
    // the free space. The numbers agree: 9437184 free less 8192 KiB (8388608 bytes) leaves
    // 1048576. The detail picks the sentence: "/tmp" gives this one, while "flash" gives the one
    // about the board's limit, which prints ullNeed alone.
    UPDATE_FAULT_S stFault =
        Sizes(Fault(UPDATE_RET_FAILED, UPDATE_FAULT_TOO_LARGE, "", "/tmp"), 46504224, 1048576, 9437184);
    // In KiB, unlike the three sizes, which are bytes; the line prints it with that unit.
    stFault.lValue = 8192;
    return stFault;
}

// A failed write to one partition. The device has to be one listed in the case's writes for the
// line to agree with itself: /dev/mtd5 is the entry HALF_WAY shows as begun but not finished.
UPDATE_FAULT_S Written(const char *pszComponent, const char *pszDevice)
{
    UPDATE_FAULT_S stFault = UPDATE_DeviceFault(pszDevice, "");
    // UPDATE_DeviceFault supplies the device; the kind is then set to a write, which the expected
    // sentence "writing program to /dev/mtd5 failed" depends on.
    stFault.eKind = UPDATE_FAULT_WRITE;
    stFault.strComponent = pszComponent;
    return stFault;
}

// The exit status goes in twice, as the fault's code and as the value the line prints. This kind
// does not claim that nothing was written although its list of writes is empty: the package's
// program did the writing, so the line points to that program's own closing line.
UPDATE_FAULT_S Program(long lStatus)
{
    UPDATE_FAULT_S stFault = Fault(static_cast<int>(lStatus), UPDATE_FAULT_PROGRAM);
    stFault.lValue = lStatus;
    return stFault;
}

// One partition in each state a run can stop in. The flags are started, then done: true and true
// is listed as "written", true and false as "written in part", false and false as "not written".
// With a write begun, the advice also changes to running the update again before the recorder is
// switched off.
const std::vector<UPDATE_PART_WRITE_S> HALF_WAY = {
    {"uImage", "/dev/mtd4", true, true},
    {"program", "/dev/mtd5", true, false},
    {"activex", "/dev/mtd6", false, false},
};

TEST(ClosingLine, EachFaultNamesWhatTheOperatorNeeds)
{
    // Most cases pass no writes, so the partition part stays the same and the cause and the advice
    // are what vary. The last ones go without a specific kind: two carry just a code and a reason,
    // and two an empty fault, where the line has to be made from the result alone.
    const std::vector<CASE_S> vecCases = {
        {"other board",
         UPDATE_RET_INCOMPATIBLE,
         Fault(UPDATE_RET_INCOMPATIBLE, UPDATE_FAULT_BOARD, "HXR510-08M", "HXR510-04M, HXR-K200-C4@16"),
         {},
         "update failed: the package is not for this board (this board is HXR510-08M, the package's list: "
         "HXR510-04M, HXR-K200-C4@16); " +
             NOTHING + "; use a package whose list names HXR510-08M."},
        {"cut copy, checksum",
         UPDATE_RET_BAD_CRC,
         Sizes(Fault(UPDATE_RET_FAILED, UPDATE_FAULT_CUT, "/mnt/usb/Program.bin"), 20000000, 46504224),
         {},
         "update failed: the package /mnt/usb/Program.bin is cut short: the file is 20000000 of 46504224 bytes; " +
             NOTHING + "; copy or fetch the whole package again."},
        {"unknown word",
         UPDATE_RET_FAILED,
         Fault(UPDATE_RET_FAILED, UPDATE_FAULT_WORD, "kernel "),
         {},
         "update failed: kernel is not a component (the words are all, uImage, program, config, u-boot, activex, "
         "slvaeuboot, slavekernel, slaveprogram) and the package has no update program of its own to ask; " +
             NOTHING + "; run the update again with one of those words."},
        {"no package",
         UPDATE_RET_FAILED,
         Fault(UPDATE_RET_FAILED, UPDATE_FAULT_NO_PACKAGE, "/mnt/usb/Program.bin", "", "No such file or directory"),
         {},
         "update failed: no package at /mnt/usb/Program.bin (No such file or directory); " + NOTHING +
             "; put the package there, or name the directory that holds it."},
        {"full /tmp",
         UPDATE_RET_FAILED,
         TmpFull(),
         {},
         "update failed: the package (46504224 bytes) does not fit in /tmp: 9437184 bytes free there, less the 8192 "
         "KiB the installation keeps, take at most 1048576 bytes; " +
             NOTHING + "; free space in /tmp (or restart the recorder) and run the update again."},
        {"larger than the flash",
         UPDATE_RET_FAILED,
         Sizes(Fault(UPDATE_RET_FAILED, UPDATE_FAULT_TOO_LARGE, "", "flash"), 0, 123456789),
         {},
         "update failed: the package is larger than the 123456789 bytes this board's flash can take; " + NOTHING +
             "; use a package made for this board."},
        {"bad signature",
         UPDATE_RET_UNTRUSTED,
         Fault(UPDATE_RET_UNTRUSTED, UPDATE_FAULT_SIGNATURE, "/tmp/Program.bin", "/etc/update/keys",
               "signed by a key that is not trusted"),
         {},
         "update failed: the package /tmp/Program.bin is refused: signed by a key that is not trusted; " + NOTHING +
             "; use a package signed by a key in /etc/update/keys."},
        {"wrong checksum",
         UPDATE_RET_BAD_CRC,
         Fault(UPDATE_RET_BAD_CRC, UPDATE_FAULT_CHECKSUM, "/tmp/Program.bin"),
         {},
         "update failed: the package /tmp/Program.bin does not match its checksum: it is damaged; " + NOTHING +
             "; copy or fetch the package again."},
        {"not newer",
         UPDATE_RET_NO_UPDATE,
         Fault(UPDATE_RET_NO_UPDATE, UPDATE_FAULT_NOT_NEWER, "R6110P02", "R6110P01"),
         {},
         "update not done: the package's version R6110P01 is not newer than the recorder's R6110P02; " + NOTHING +
             "; add -force to install it all the same."},
        {"cannot resolve",
         UPDATE_RET_FAILED,
         Download(UPDATE_DL_RESOLVE, "nvr-updates.example", 80),
         {},
         "update failed: the download failed: cannot resolve nvr-updates.example; " + NOTHING +
             "; check the host name of the URL and the recorder's /etc/hosts and /etc/resolv.conf."},
        {"cannot connect",
         UPDATE_RET_FAILED,
         Download(UPDATE_DL_CONNECT, "127.0.0.1", 8099),
         {},
         "update failed: the download failed: cannot connect to 127.0.0.1:8099; " + NOTHING +
             "; check that the server runs there and that the recorder reaches it."},
        {"certificate not trusted",
         UPDATE_RET_FAILED,
         Download(UPDATE_DL_CA_UNTRUSTED, "localhost", 8443, "/etc/ssl/certs/ca-certificates.crt"),
         {},
         "update failed: the download failed: the server's certificate is not trusted by the CA store "
         "/etc/ssl/certs/ca-certificates.crt; " +
             NOTHING + "; give the server a certificate from a CA in that store, or add its CA there."},
        {"certificate for another host",
         UPDATE_RET_FAILED,
         Download(UPDATE_DL_CA_NAME, "localhost", 8443),
         {},
         "update failed: the download failed: the server's certificate names another host than localhost; " + NOTHING +
             "; use the host name the certificate names in the URL, or give the server a certificate for it."},
        {"no CA store",
         UPDATE_RET_FAILED,
         Download(UPDATE_DL_CA_MISSING, "localhost", 8443, "/etc/ssl/certs/ca-certificates.crt or /etc/ssl/certs"),
         {},
         "update failed: the download failed: no CA store at /etc/ssl/certs/ca-certificates.crt or /etc/ssl/certs; " +
             NOTHING +
             "; install the CA certificates as /etc/ssl/certs/ca-certificates.crt or hashed in /etc/ssl/certs."},
        {"stall",
         UPDATE_RET_FAILED,
         Sizes(Download(UPDATE_DL_STALL, "127.0.0.1", 8080, "", 30), 3145728, 10485760),
         {},
         "update failed: the download failed: no data for 30 s from 127.0.0.1:8080 after 3145728 of 10485760 bytes; " +
             NOTHING + "; check the network and run the update again."},
        {"dropped",
         UPDATE_RET_FAILED,
         Sizes(Download(UPDATE_DL_DROPPED, "127.0.0.1", 8080), 500000, 0),
         {},
         "update failed: the download failed: connection dropped after 500000 bytes from 127.0.0.1:8080; " + NOTHING +
             "; run the update again."},
        {"HTTP 404",
         UPDATE_RET_FAILED,
         Download(UPDATE_DL_STATUS, "127.0.0.1", 8080, "", 404),
         {},
         "update failed: the download failed: HTTP status 404 from 127.0.0.1:8080; " + NOTHING +
             "; check the URL and that the server holds the package there."},
        {"write failed half way", UPDATE_RET_FAILED, Written("program", "/dev/mtd5"), HALF_WAY,
         "update failed: writing program to /dev/mtd5 failed; written: uImage (/dev/mtd4); written in part: program "
         "(/dev/mtd5); not written: activex (/dev/mtd6); every other partition keeps its contents; run the update "
         "again before the recorder is switched off."},
        {"package's program failed",
         3,
         Program(3),
         {},
         "update failed: the package's own update program ended with status 3; what the package's program wrote is "
         "in its own closing line above; run the update again."},
        {"stalled, nothing noted",
         UPDATE_RET_STALLED,
         UPDATE_FAULT_S{},
         {{"uImage", "/dev/mtd4", false, false}},
         "update failed: no progress for ten minutes; " + NOTHING +
             "; check the package's source and run the update again."},
        {"version unreadable",
         UPDATE_RET_NO_UPDATE,
         UPDATE_Fault(UPDATE_RET_NO_UPDATE, "the recorder's own version cannot be read"),
         {},
         "update not done: the recorder's own version cannot be read; " + NOTHING +
             "; check the recorder's version file /.version."},
        {"-debug on a recorder with keys",
         UPDATE_RET_UNTRUSTED,
         UPDATE_Fault(UPDATE_RET_UNTRUSTED, "-debug loads a bare image, which carries no signature"),
         {},
         "update failed: -debug loads a bare image, which carries no signature; " + NOTHING +
             "; use a package signed by a trusted key."},
        {"nothing noted at all",
         UPDATE_RET_FAILED,
         UPDATE_FAULT_S{},
         {},
         "update failed: the update failed (status 255); " + NOTHING +
             "; see /var/log/update.log and run the update again."},
    };
    // A mismatch does not stop the loop, so one run shows each line that differs, under its case's
    // name.
    for (const auto &stCase : vecCases) {
        EXPECT_EQ(UPDATE_ClosingLine(stCase.iResult, stCase.stFault, stCase.vecWrites), stCase.strLine)
            << stCase.pszName;
    }
}

// The first fault of a run is the one the line names; a cut copy found afterwards names the cause.
TEST(ClosingLine, RunRecordKeepsTheFirstFaultAndTheWrites)
{
    // The record belongs to the process, not to this test. A fault left by an earlier test would
    // count as the first one and keep the checksum fault below from being stored.
    UPDATE_ClearRunRecord();
    UPDATE_NoteFault(Fault(UPDATE_RET_BAD_CRC, UPDATE_FAULT_CHECKSUM, "/tmp/Program.bin"));
    // Comes second, so it is dropped: the checksum fault stays. Later failures often just follow
    // from the first and would hide the cause.
    UPDATE_NoteFault(Fault(UPDATE_RET_FAILED, UPDATE_FAULT_GENERAL, "", "", "later"));
    EXPECT_EQ(UPDATE_RunFault().eKind, UPDATE_FAULT_CHECKSUM);
    // Overrides the first-fault rule on purpose. A short file also fails its checksum, so once the
    // cut is found (10 of 20 bytes) it explains the failure better than the fault already noted.
    UPDATE_ReplaceFault(Sizes(Fault(UPDATE_RET_FAILED, UPDATE_FAULT_CUT, "/tmp/Program.bin"), 10, 20));
    EXPECT_EQ(UPDATE_RunFault().eKind, UPDATE_FAULT_CUT);

    // Planning comes first: it creates the entries, in this order, and the calls below only change
    // their flags. They find an entry by its device path, not by its component.
    UPDATE_NotePlannedWrite("uImage", "/dev/mtd4");
    UPDATE_NotePlannedWrite("program", "/dev/mtd5");
    UPDATE_NoteWriteStarted("/dev/mtd4");
    UPDATE_NoteWriteDone("/dev/mtd4");
    // Started and never done, as when a run breaks off in the middle of a partition.
    UPDATE_NoteWriteStarted("/dev/mtd5");
    // A copy of its own, which the clearing below does not touch.
    const std::vector<UPDATE_PART_WRITE_S> vecWrites = UPDATE_RunWrites();
    // Stops the test on a wrong count, because the checks below index both entries.
    ASSERT_EQ(vecWrites.size(), 2U);
    EXPECT_TRUE(vecWrites[0].bDone);
    EXPECT_TRUE(vecWrites[1].bStarted);
    EXPECT_FALSE(vecWrites[1].bDone);

    // Clears faults and writes together, and leaves nothing behind for the tests that run later in
    // the same process.
    UPDATE_ClearRunRecord();
    EXPECT_FALSE(UPDATE_RunFault().Failed());
    EXPECT_TRUE(UPDATE_RunWrites().empty());
}

} // namespace
