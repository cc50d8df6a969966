#include "record.h"


#include "flash/components.h"
#include "flash/layout.h"
#include "packet_types.h"
#include "package/version.h"
#include "fd_io.h"
#include "unique_fd.h"
#include "cmd.h"
#include "update_log.h"

#include <atomic>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <cstdio>
#include <cstring>

namespace {

// Set by the worker before it publishes its last progress; read by the end of run afterwards.
std::atomic<bool> g_bInstalledHere{false};

} // namespace

void UPDATE_SetInstalledHere(bool bInstalledHere)
{
    g_bInstalledHere.store(bInstalledHere);
}

void UPDATE_WriteRecord(const char *pszHead)
{
    char szPub[UPDATE_IDENT_SIZE] = "Unknown";
    char szInner[UPDATE_IDENT_SIZE] = "Unknown";
    char szDate[UPDATE_BUILD_DATE_SIZE] = "";
    char szTime[UPDATE_BUILD_TIME_SIZE] = "";
    UPDATE_GetVersion(szPub, szInner, szDate, szTime);

    // The new record is made whole beside the old one and renamed over it: a power cut while it
    // is written leaves the old record, never an empty one.
    const std::string strNew = std::string(UPDATE_RECORD_PATH) + ".new";
    UniqueFd fdNew(open(strNew.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fdNew) {
        UPDATE_PRINT("Open recent update log file %s failed\n", UPDATE_RECORD_PATH);
        return;
    }
    // The package's inner version is the head text up to its first '$', within the head area.
    int iInnerLen = 0;
    while (iInnerLen < static_cast<int>(PACKET_HEAD_TEXT_SIZE) && pszHead[iInnerLen] != '\0' &&
           pszHead[iInnerLen] != '$') {
        ++iInnerLen;
    }
    std::string strText = std::string("Previous Verion: ") + szInner + "\n";
    strText += "Upgraded Verion: " + std::string(pszHead, static_cast<std::size_t>(iInnerLen)) + "\n";
    const bool bWritten = UPDATE_WriteAll(fdNew.get(), strText.data(), strText.size()) && fsync(fdNew.get()) == 0;
    fdNew.reset();
    if (!bWritten || rename(strNew.c_str(), UPDATE_RECORD_PATH) != 0) {
        UPDATE_PRINT("Open recent update log file %s failed\n", UPDATE_RECORD_PATH);
        static_cast<void>(unlink(strNew.c_str()));
        return;
    }
    UPDATE_RunCmd("date>>/var/runtime/log/update_record.log");
    // On flash before the run reports success: a power cut after it must not find the old record.
    if (!UPDATE_SyncPath(UPDATE_RECORD_PATH)) {
        UPDATE_LOGF("update record %s not flushed to flash\n", UPDATE_RECORD_PATH);
    }
}

void UPDATE_ReportResult(const UPDATE_PARAM_S *pstParam, const FLASH_LAYOUT_S *pstLayout)
{
    if (pstParam->usCheckFlag == 1) {
        // A check installs nothing: it reports its verdict only.
        UPDATE_LOG("check passed: the package can be installed, nothing was written.");
        return;
    }
    if ((pstParam->usUpdateType & UPDATE_TYPE_RELAUNCH) != 0 && !g_bInstalledHere.load()) {
        return;
    }
    if (UPDATE_IsFullUpdate(pstLayout->ulUpdateMask, pstParam->usUpdateType)) {
        UPDATE_LOG("update all success!");
        return;
    }
    for (const auto &stComp : g_astCompNames) {
        if (stComp.pszReport != nullptr && (pstParam->usUpdateType & stComp.ulBits) != 0) {
            UPDATE_LOG("update %s success!\n", stComp.pszReport);
        }
    }
}
