// One fault an internal check found, as one record: its result, what it concerns, and why. The
// run keeps the first fault of its failure, and what it wrote, for the operator's closing line.
#pragma once

#include "update_result.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// What a failed run was about, as the operator is told it; the fields each kind fills are named.
enum UPDATE_FAULT_KIND_E {
    UPDATE_FAULT_GENERAL = 0, // strReason, where there is one
    UPDATE_FAULT_BOARD, // strSubject this board, strDetail the package's list
    UPDATE_FAULT_CUT, // strSubject the package, ullHave its bytes, ullNeed the bytes its directory needs
    UPDATE_FAULT_WORD, // strSubject the word that is no component
    UPDATE_FAULT_NO_PACKAGE, // strSubject the path, strReason why it cannot be opened
    UPDATE_FAULT_TOO_LARGE, // ullHave the package's bytes (0 unknown), ullNeed the limit, ullFree /tmp's, strReason
    UPDATE_FAULT_SIGNATURE, // strSubject the package, strReason
    UPDATE_FAULT_CHECKSUM, // strSubject the package
    UPDATE_FAULT_NOT_NEWER, // strSubject the recorder's version, strDetail the package's
    UPDATE_FAULT_DOWNLOAD, // iCause, strSubject host, iPort, strDetail CA store, ullHave/ullNeed bytes, lValue
    UPDATE_FAULT_FETCH, // strSubject the server, strDetail the file, strReason tftp or ftp
    UPDATE_FAULT_PLAN, // strComponent, strDevice, strReason
    UPDATE_FAULT_WRITE, // strComponent, strDevice
    UPDATE_FAULT_PROGRAM, // lValue the exit status of the package's own update program
};

// Why a download failed.
enum UPDATE_DL_CAUSE_E {
    UPDATE_DL_OTHER = 0, // strReason libcurl's words
    UPDATE_DL_RESOLVE, // the host name has no address
    UPDATE_DL_CONNECT, // nothing answers at host:port
    UPDATE_DL_CA_UNTRUSTED, // the certificate does not chain to the CA store strDetail
    UPDATE_DL_CA_NAME, // the certificate names another host
    UPDATE_DL_CA_MISSING, // no CA store at strDetail
    UPDATE_DL_STALL, // no data for lValue seconds
    UPDATE_DL_DROPPED, // the connection ended after ullHave of ullNeed bytes (0 unknown)
    UPDATE_DL_STATUS, // the server answered HTTP status lValue
    UPDATE_DL_TOO_SMALL, // the answer is too small for a package
};

struct UPDATE_FAULT_S {
    int iCode = UPDATE_RET_OK;
    std::string strComponent; // the component as messages name it; empty where the check cannot know it
    std::string strDevice; // the device the check looked at; empty where none
    std::string strReason; // the reason as messages give it
    UPDATE_FAULT_KIND_E eKind = UPDATE_FAULT_GENERAL;
    std::string strSubject;
    std::string strDetail;
    std::uint64_t ullHave = 0;
    std::uint64_t ullNeed = 0;
    std::uint64_t ullFree = 0;
    int iCause = UPDATE_DL_OTHER;
    int iPort = 0;
    long lValue = 0;

    bool Failed() const
    {
        return iCode != UPDATE_RET_OK;
    }
};

// A fault with its result and reason alone.
inline UPDATE_FAULT_S UPDATE_Fault(int iCode, std::string strReason)
{
    UPDATE_FAULT_S stFault;
    stFault.iCode = iCode;
    stFault.strReason = std::move(strReason);
    return stFault;
}

// A general failure concerning pszDevice.
inline UPDATE_FAULT_S UPDATE_DeviceFault(const char *pszDevice, std::string strReason)
{
    UPDATE_FAULT_S stFault = UPDATE_Fault(UPDATE_RET_FAILED, std::move(strReason));
    stFault.strDevice = pszDevice != nullptr ? pszDevice : "";
    return stFault;
}

// One partition the run means to write, and how far it got.
struct UPDATE_PART_WRITE_S {
    std::string strComponent;
    std::string strDevice;
    bool bStarted = false; // the partition may have changed
    bool bDone = false; // written whole
};

// The run's record: the first fault noted since the last clear, and the writes. Shared by the
// worker and the end of run (locked inside).
void UPDATE_NoteFault(const UPDATE_FAULT_S &stFault);
// Notes stFault in the place of any fault noted before: for a check that knows the cause better.
void UPDATE_ReplaceFault(const UPDATE_FAULT_S &stFault);
// The fault noted, or one with eKind GENERAL and iCode 0.
UPDATE_FAULT_S UPDATE_RunFault();
// The writes: planned once before the first, then started and done one by one.
void UPDATE_NotePlannedWrite(const std::string &strComponent, const std::string &strDevice);
void UPDATE_NoteWriteStarted(const std::string &strDevice);
void UPDATE_NoteWriteDone(const std::string &strDevice);
std::vector<UPDATE_PART_WRITE_S> UPDATE_RunWrites();
// Forgets the fault and the writes (the start of a run).
void UPDATE_ClearRunRecord();
