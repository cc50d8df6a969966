#include "closing.h"

#include "update_log.h"
#include "update_status_file.h"

#include <cstdio>

namespace {

constexpr const char *COMPONENT_WORDS = "all, uImage, program, config, u-boot, activex, slvaeuboot, slavekernel, "
                                        "slaveprogram";

std::string Num(std::uint64_t ullValue)
{
    return std::to_string(ullValue);
}

std::string Trimmed(const std::string &strText)
{
    const std::size_t ulStart = strText.find_first_not_of(' ');
    if (ulStart == std::string::npos) {
        return "";
    }
    return strText.substr(ulStart, strText.find_last_not_of(' ') - ulStart + 1);
}

std::string HostPort(const UPDATE_FAULT_S &stFault)
{
    return stFault.iPort > 0 ? stFault.strSubject + ":" + std::to_string(stFault.iPort) : stFault.strSubject;
}

// The bytes of the file that arrived, where the download knew them.
std::string Received(const UPDATE_FAULT_S &stFault)
{
    if (stFault.ullNeed > 0) {
        return Num(stFault.ullHave) + " of " + Num(stFault.ullNeed) + " bytes";
    }
    return Num(stFault.ullHave) + " bytes";
}

struct LINE_S {
    std::string strWhat;
    std::string strTodo;
};

LINE_S Download(const UPDATE_FAULT_S &stFault)
{
    switch (stFault.iCause) {
    case UPDATE_DL_RESOLVE:
        return {"the download failed: cannot resolve " + stFault.strSubject,
                "check the host name of the URL and the recorder's /etc/hosts and /etc/resolv.conf"};
    case UPDATE_DL_CONNECT:
        return {"the download failed: cannot connect to " + HostPort(stFault),
                "check that the server runs there and that the recorder reaches it"};
    case UPDATE_DL_CA_UNTRUSTED:
        return {"the download failed: the server's certificate is not trusted by the CA store " + stFault.strDetail,
                "give the server a certificate from a CA in that store, or add its CA there"};
    case UPDATE_DL_CA_NAME:
        return {"the download failed: the server's certificate names another host than " + stFault.strSubject,
                "use the host name the certificate names in the URL, or give the server a certificate for it"};
    case UPDATE_DL_CA_MISSING:
        return {"the download failed: no CA store at " + stFault.strDetail,
                "install the CA certificates as /etc/ssl/certs/ca-certificates.crt or hashed in /etc/ssl/certs"};
    case UPDATE_DL_STALL:
        return {"the download failed: no data for " + std::to_string(stFault.lValue) + " s from " + HostPort(stFault) +
                    (stFault.ullHave > 0 ? " after " + Received(stFault) : std::string()),
                "check the network and run the update again"};
    case UPDATE_DL_DROPPED:
        return {"the download failed: connection dropped after " + Received(stFault) + " from " + HostPort(stFault),
                "run the update again"};
    case UPDATE_DL_STATUS:
        return {"the download failed: HTTP status " + std::to_string(stFault.lValue) + " from " + HostPort(stFault),
                "check the URL and that the server holds the package there"};
    case UPDATE_DL_TOO_SMALL:
        return {"the download failed: the answer of " + HostPort(stFault) + " (" + Num(stFault.ullHave) +
                    " bytes) is too small to be a package",
                "check the URL"};
    default:
        return {"the download from " + HostPort(stFault) + " failed: " + stFault.strReason,
                "check the URL and the network and run the update again"};
    }
}

LINE_S TooLarge(const UPDATE_FAULT_S &stFault)
{
    const std::string strSize =
        stFault.ullHave > 0 ? "the package (" + Num(stFault.ullHave) + " bytes)" : "the package";
    if (stFault.strDetail == "/tmp") {
        return {strSize + " does not fit in /tmp: " + Num(stFault.ullFree) + " bytes free there, less the " +
                    std::to_string(stFault.lValue) + " KiB the installation keeps, take at most " +
                    Num(stFault.ullNeed) + " bytes",
                "free space in /tmp (or restart the recorder) and run the update again"};
    }
    return {strSize + " is larger than the " + Num(stFault.ullNeed) + " bytes this board's flash can take",
            "use a package made for this board"};
}

LINE_S WhatFailed(int iResult, const UPDATE_FAULT_S &stFault)
{
    const bool bNoted = stFault.Failed() || stFault.eKind != UPDATE_FAULT_GENERAL || !stFault.strReason.empty();
    switch (bNoted ? stFault.eKind : UPDATE_FAULT_GENERAL) {
    case UPDATE_FAULT_BOARD:
        return {"the package is not for this board (this board is " + stFault.strSubject +
                    ", the package's list: " + (stFault.strDetail.empty() ? "empty" : stFault.strDetail) + ")",
                "use a package whose list names " + stFault.strSubject};
    case UPDATE_FAULT_CUT:
        return {"the package " + stFault.strSubject + " is cut short: the file is " + Num(stFault.ullHave) + " of " +
                    Num(stFault.ullNeed) + " bytes",
                "copy or fetch the whole package again"};
    case UPDATE_FAULT_WORD: {
        const std::string strWords = Trimmed(stFault.strSubject);
        return {(strWords.empty() ? std::string("the command line") : strWords) +
                    " is not a component (the words are " + COMPONENT_WORDS +
                    ") and the package has no update program of its own to ask",
                "run the update again with one of those words"};
    }
    case UPDATE_FAULT_NO_PACKAGE:
        return {"no package at " + stFault.strSubject + " (" + stFault.strReason + ")",
                "put the package there, or name the directory that holds it"};
    case UPDATE_FAULT_TOO_LARGE:
        return TooLarge(stFault);
    case UPDATE_FAULT_SIGNATURE:
        return {"the package " + stFault.strSubject + " is refused: " + stFault.strReason,
                "use a package signed by a key in " + stFault.strDetail};
    case UPDATE_FAULT_CHECKSUM:
        return {"the package " + stFault.strSubject + " does not match its checksum: it is damaged",
                "copy or fetch the package again"};
    case UPDATE_FAULT_NOT_NEWER:
        return {"the package's version " + stFault.strDetail + " is not newer than the recorder's " +
                    stFault.strSubject,
                "add -force to install it all the same"};
    case UPDATE_FAULT_DOWNLOAD:
        return Download(stFault);
    case UPDATE_FAULT_FETCH:
        return {"the " + stFault.strReason + " fetch of " + stFault.strDetail + " from " + stFault.strSubject +
                    " failed",
                "check that the server runs and serves that file, and the recorder reaches it"};
    case UPDATE_FAULT_PLAN:
        return {stFault.strComponent + " cannot be installed: " + stFault.strReason,
                "use a package made for this board's flash layout"};
    case UPDATE_FAULT_WRITE:
        return {"writing " + stFault.strComponent + " to " + stFault.strDevice + " failed",
                "run the update again before the recorder is switched off"};
    case UPDATE_FAULT_PROGRAM:
        return {"the package's own update program ended with status " + std::to_string(stFault.lValue),
                "run the update again"};
    default:
        break;
    }
    // No fault of its own kind: the result decides, in the reason's words where there is one.
    const auto what = [&stFault](const char *pszDefault) {
        return stFault.strReason.empty() ? std::string(pszDefault) : stFault.strReason;
    };
    switch (iResult) {
    case UPDATE_RET_NO_UPDATE:
        if (!stFault.strReason.empty()) {
            return {stFault.strReason, "check the recorder's version file /.version"};
        }
        return {"no update needed", "add -force to install the package all the same"};
    case UPDATE_RET_INCOMPATIBLE:
        return {what("the package is not for this board"), "use a package made for this board"};
    case UPDATE_RET_BAD_CRC:
        return {what("the package does not match its checksum: it is damaged"), "copy or fetch the package again"};
    case UPDATE_RET_STALLED:
        return {"no progress for ten minutes", "check the package's source and run the update again"};
    case UPDATE_RET_UNTRUSTED:
        return {what("the package is refused for want of a valid signature by a trusted key"),
                "use a package signed by a trusted key"};
    default:
        return {what(("the update failed (status " + std::to_string(iResult & 0xff) + ")").c_str()),
                "see " + std::string(UPDATE_LOG_PATH) + " and run the update again"};
    }
}

std::string Part(const UPDATE_PART_WRITE_S &stWrite)
{
    return stWrite.strComponent.empty() ? stWrite.strDevice : stWrite.strComponent + " (" + stWrite.strDevice + ")";
}

void Append(std::string *pstrList, const std::string &strItem)
{
    *pstrList += (pstrList->empty() ? "" : ", ") + strItem;
}

std::string WhatWasKept(const UPDATE_FAULT_S &stFault, const std::vector<UPDATE_PART_WRITE_S> &vecWrites)
{
    std::string strDone;
    std::string strPart;
    std::string strKept;
    for (const auto &stWrite : vecWrites) {
        if (stWrite.bDone) {
            Append(&strDone, Part(stWrite));
        } else if (stWrite.bStarted) {
            Append(&strPart, Part(stWrite));
        } else {
            Append(&strKept, Part(stWrite));
        }
    }
    if (strDone.empty() && strPart.empty()) {
        if (stFault.eKind == UPDATE_FAULT_PROGRAM) {
            return "what the package's program wrote is in its own closing line above";
        }
        return "nothing written: every partition keeps its contents";
    }
    std::string strKeptLine;
    if (!strDone.empty()) {
        strKeptLine = "written: " + strDone;
    }
    if (!strPart.empty()) {
        strKeptLine += (strKeptLine.empty() ? "" : "; ") + std::string("written in part: ") + strPart;
    }
    if (!strKept.empty()) {
        strKeptLine += "; not written: " + strKept;
    }
    strKeptLine += "; every other partition keeps its contents";
    return strKeptLine;
}

} // namespace

std::string UPDATE_ClosingLine(int iResult, const UPDATE_FAULT_S &stFault,
                               const std::vector<UPDATE_PART_WRITE_S> &vecWrites)
{
    const LINE_S stLine = WhatFailed(iResult, stFault);
    const char *pszHead = iResult == UPDATE_RET_NO_UPDATE ? "update not done: " : "update failed: ";
    return pszHead + stLine.strWhat + "; " + WhatWasKept(stFault, vecWrites) + "; " + stLine.strTodo + ".";
}

void UPDATE_LogClosingLine(int iResult, bool bOpenLog)
{
    if (iResult == 0) {
        return;
    }
    const std::string strLine = UPDATE_ClosingLine(iResult, UPDATE_RunFault(), UPDATE_RunWrites());
    // A user interface shows the same words with the end of the run.
    UPDATE_StatusClosing(strLine.c_str());
    const bool bOpened = bOpenLog && !UPDATE_LogIsOpen() && UPDATE_OpenLog(UPDATE_LOG_PATH) == 0;
    UPDATE_LOG("%s", strLine.c_str());
    if (bOpened) {
        UPDATE_CloseLog();
    }
}
