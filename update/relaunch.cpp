#include "relaunch.h"


#include "acquire/fetch.h"
#include "install/cmdline.h"
#include "flash/layout.h"
#include "install/check.h"
#include "package/binpath.h"
#include "package/crc.h"
#include "package/packet.h"
#include "package/signature.h"
#include "tmp_file.h"
#include "update_fault.h"
#include "cmd.h"
#include "update_log.h"
#include "update_result.h"
#include "update_status.h"
#include "update_status_file.h"
#include "workdir.h"
#include "unique_fd.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {


bool IsEnvWord(const char *pszEntry, const char *pszName)
{
    std::size_t ulLen = std::strlen(pszName);
    return std::strncmp(pszEntry, pszName, ulLen) == 0 && pszEntry[ulLen] == '=';
}

} // namespace

int RelocateUpdate(char *argv[], const char *pszPassword, const char *pszUrl)
{
    char szTarget[UPDATE_SELF_LINK_SIZE] = {};
    if (UPDATE_ReadSelfLink(szTarget, sizeof(szTarget)) != 0) {
        UPDATE_LOG("read update link failed, error: %s\n", std::strerror(errno));
        return UPDATE_RET_FAILED;
    }
    if (std::strcmp(szTarget, UPDATE_MEM_COPY) == 0 || std::strcmp(szTarget, UPDATE_TMP_BUSYBOX) == 0) {
        return 0;
    }

    // Copied in-process into a new file of root's: another user's /tmp/memupdate would keep its
    // owner through a copy onto it, and its owner could change what root then executes.
    // The log is not open yet: a failure here is said on the console too, or nobody learns why
    // the recorder reboots.
    if (UPDATE_CopySelf(UPDATE_MEM_COPY) != 0) {
        const int iErr = errno;
        char szCmd[256];
        std::snprintf(szCmd, sizeof(szCmd), "cp  -f %s %s", szTarget, UPDATE_MEM_COPY);
        UPDATE_LOG("failed to exec cmd %s, iRet %d\n", szCmd, -1);
        UPDATE_LOG("The program cannot be copied to %s (%s): the update does not start.", UPDATE_MEM_COPY,
                   std::strerror(iErr));
        return UPDATE_RET_FAILED;
    }

    // The secrets reach the copy in its environment, which only root can read, not in the
    // argument vector (the parser has blanked them there).
    std::vector<char *> vecEnv;
    for (char **ppsz = environ; *ppsz != nullptr; ++ppsz) {
        if (!IsEnvWord(*ppsz, UPDATE_PASSWORD_ENV) && !IsEnvWord(*ppsz, UPDATE_URL_USERINFO_ENV)) {
            vecEnv.push_back(*ppsz);
        }
    }
    std::string strPassword;
    if (pszPassword != nullptr && *pszPassword != '\0') {
        strPassword = std::string(UPDATE_PASSWORD_ENV) + "=" + pszPassword;
        vecEnv.push_back(strPassword.data());
    }
    std::string strUserInfo;
    std::size_t ulStart = 0;
    std::size_t ulLen = 0;
    if (pszUrl != nullptr && UPDATE_UrlUserInfo(pszUrl, &ulStart, &ulLen)) {
        strUserInfo = std::string(UPDATE_URL_USERINFO_ENV) + "=" + std::string(pszUrl + ulStart, ulLen - 1);
        vecEnv.push_back(strUserInfo.data());
    }
    vecEnv.push_back(nullptr);
    // The copy is a new run with a work directory of its own: this one's goes now.
    UPDATE_RemoveWorkDir();
    std::fflush(nullptr);
    execve(UPDATE_MEM_COPY, argv, vecEnv.data());
    UPDATE_LOG("failed to start progress %s \n", UPDATE_MEM_COPY);
    return UPDATE_RET_FAILED;
}

bool UPDATE_TakeEnvSecret(const char *pszName, char *pszValue, std::size_t ulSize)
{
    char *pszFound = std::getenv(pszName);
    if (pszFound == nullptr) {
        return false;
    }
    UPDATE_CopyText(pszValue, ulSize, pszFound);
    // The environment block is what /proc shows as the environment: cleared, not only unlinked.
    std::memset(pszFound, 0, std::strlen(pszFound));
    unsetenv(pszName);
    return true;
}

bool UPDATE_TakeRelaunchPassword(char *pszPassword, std::size_t ulSize)
{
    return UPDATE_TakeEnvSecret(UPDATE_PASSWORD_ENV, pszPassword, ulSize);
}

int UPDATE_Delegate(UPDATE_PARAM_S *pstParam, const char *pszUnknown, const FLASH_LAYOUT_S *pstLayout)
{
    if (pstParam->usTransType > TRANS_TYPE_CLOUD) {
        UPDATE_PrintUsage();
        return UPDATE_RET_FAILED;
    }
    int iRet = UPDATE_CheckRemote(pstParam);
    if (iRet != 0) {
        return iRet;
    }
    char szRemoteFile[512] = {};
    char szBinFile[512] = {};
    UPDATE_GetBinPath(pstParam, szRemoteFile, szBinFile);

    iRet = UPDATE_GetRemoteFile(pstParam->usTransType, pstParam->szRemote, pstParam->szUser, pstParam->szPassword,
                                szRemoteFile, pstParam->szUrl, nullptr);
    if (iRet != 0) {
        UPDATE_LOG("Get File failed.");
        UPDATE_ReportFail(iRet);
        return iRet;
    }
    // One open: the checks, the extraction and the package's program all read these bytes.
    INSTALL_PACKAGE_CHECK_S stCheck;
    stCheck.pstLayout = pstLayout;
    struct WorkDirGuard {
        ~WorkDirGuard()
        {
            UPDATE_RemoveWorkDir();
        }
    } stRemoveCopy;
    stCheck.pszBinFile = szBinFile;
    stCheck.pfnWorkDir = UPDATE_WorkDir;
    stCheck.eCourse = INSTALL_CHECK_DELEGATE;
    iRet = INSTALL_CheckPackage(INSTALL_RealCheckOps(), pstParam, &stCheck);
    if (iRet == UPDATE_RET_BAD_CRC || iRet == UPDATE_RET_UNTRUSTED) {
        // Refused for good: not left where the next run would take it again without a download.
        UPDATE_CleanPkgTmp();
    }
    if (iRet != 0) {
        if (stCheck.bNoUpdater) {
            // Only the package's own program could have known the words.
            UPDATE_FAULT_S stFault = UPDATE_Fault(iRet, "no update program in the package");
            stFault.eKind = UPDATE_FAULT_WORD;
            stFault.strSubject = pszUnknown;
            UPDATE_ReplaceFault(stFault);
        }
        UPDATE_ReportFail(stCheck.bNoUpdater ? 0 : iRet);
        return iRet;
    }
    const INSTALL_PACKAGE_S &stPkg = stCheck.stPkg;
    const SUB_IMAGE_S *pstUpdater = &PACKET_GetEntry(
        stCheck.dir.get(), stCheck.ulCount, FLASH_ActivexRelIndex(stCheck.pstLayout, FLASH_UPDATER_FROM_ACTIVEX));

    iRet = UPDATE_UnpackUpdater(pstUpdater, stPkg.strPath.c_str());
    if (iRet != 0) {
        UPDATE_LOG("RelocateUpdate failed.");
        UPDATE_ReportFail(iRet);
        return iRet;
    }

    char szBinDir[512] = {};
    iRet = UPDATE_GetBinDir(stPkg.strPath.c_str(), szBinDir, sizeof(szBinDir));
    if (iRet != 0) {
        return iRet;
    }
    char szUpdatePara[UPDATE_PARA_SIZE] = {};
    UPDATE_BuildDelegatePara(pstParam, pszUnknown, szUpdatePara);
    UPDATE_StatusComponent("");
    UPDATE_StatusPhase(UPDATE_PHASE_HANDOVER, 0);
    iRet = UPDATE_LaunchUpdater(szBinDir, szUpdatePara);
    UPDATE_StatusRejoin();
    return iRet;
}
