// Manufacturing information of an OEM package, loaded with the device's own items kept.
#include "custom/manuinfo.h"
#include "update_device.h"

#include "fd_io.h"
#include "tmp_file.h"
#include "unique_fd.h"
#include "cmd.h"
#include "update_log.h"
#include "update_result.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::size_t MANU_LINE_SIZE = 512; // lines are handled in pieces of at most 511 characters

struct MANU_ITEM_S {
    const char *pszName;
    const char *pszPipeline;
};

// Items of the single device, tested in this order.
constexpr MANU_ITEM_S g_astManuItems[] = {
    {"DEVICE_SERIAL_NUMBER", "cat /proc/nvram | grep DEVICE_SERIAL_NUMBER"},
    {"MAC_ADDRESS", "cat /proc/nvram | grep MAC_ADDRESS"},
    {"BOARD_SERIAL_NUMBER", "cat /proc/nvram | grep BOARD_SERIAL_NUMBER"},
};

// Reads one piece: up to a line end (kept) or ulSize-1 characters. Counts bytes, so NULs survive.
std::size_t ReadPiece(FILE *pst, char *pszBuf, std::size_t ulSize, bool *pbLineEnd)
{
    std::size_t ulLen = 0;
    *pbLineEnd = false;
    while (ulLen + 1 < ulSize) {
        int c = std::getc(pst);
        if (c == EOF) {
            break;
        }
        pszBuf[ulLen++] = static_cast<char>(c);
        if (c == '\n') {
            *pbLineEnd = true;
            break;
        }
    }
    pszBuf[ulLen] = '\0';
    return ulLen;
}

// The key of a line: the text before the first colon, leading colons skipped.
std::string_view LineKey(std::string_view line)
{
    std::size_t ulStart = line.find_first_not_of(':');
    if (ulStart == std::string_view::npos) {
        return {};
    }
    std::size_t ulEnd = line.find(':', ulStart);
    return line.substr(ulStart, ulEnd == std::string_view::npos ? std::string_view::npos : ulEnd - ulStart);
}

const MANU_ITEM_S *PreservedItem(std::string_view key)
{
    for (const MANU_ITEM_S &stItem : g_astManuItems) {
        std::string_view name(stItem.pszName);
        if (key.substr(0, name.size()) == name) {
            return &stItem;
        }
    }
    return nullptr;
}

} // namespace

long UPDATE_ReadNvramLine(const char *pszPipeline, char *pszLine, std::size_t ulSize)
{
    UniquePipe pipe(popen(pszPipeline, "re"));
    if (!pipe) {
        return UPDATE_RET_FAILED;
    }
    bool bLineEnd = false;
    std::size_t ulLen = ReadPiece(pipe.get(), pszLine, ulSize, &bLineEnd);
    return ulLen > 0 ? static_cast<long>(ulLen) : UPDATE_RET_FAILED;
}

int UPDATE_AdaptManuInfo(const char *pszIn, const char *pszOut)
{
    auto fnRead = UPDATE_Device().pfnReadNvram != nullptr ? UPDATE_Device().pfnReadNvram : UPDATE_ReadNvramLine;
    UniqueFile in(std::fopen(pszIn, "r+e"));
    if (!in) {
        UPDATE_LOG("Read MaunInfoFile: %s failed\n", pszIn);
        return UPDATE_RET_FAILED;
    }
    // Made anew for root alone: root's loader reads it, and the directory may be open to others.
    UniqueFd out(UPDATE_CreateTmpFile(pszOut, O_RDWR, 0600));
    if (!out) {
        UPDATE_LOG("Write MaunInfoFile: %s failed\n", pszOut);
        return UPDATE_RET_FAILED;
    }

    char szPiece[MANU_LINE_SIZE];
    char szDevice[MANU_LINE_SIZE];
    bool bLineStart = true;
    bool bSkipRest = false; // the rest of a line that was replaced as a whole
    for (;;) {
        bool bLineEnd = false;
        std::size_t ulLen = ReadPiece(in.get(), szPiece, sizeof(szPiece), &bLineEnd);
        if (ulLen == 0) {
            break;
        }
        const char *pWrite = szPiece;
        std::size_t ulWrite = ulLen;
        if (bSkipRest) {
            ulWrite = 0;
        } else if (bLineStart) {
            // Only the start of a line carries a key; later pieces of a long line are its value.
            const MANU_ITEM_S *pstItem = PreservedItem(LineKey(std::string_view(szPiece, ulLen)));
            if (pstItem != nullptr) {
                long lDevice = fnRead(pstItem->pszPipeline, szDevice, sizeof(szDevice));
                if (lDevice > 0) {
                    pWrite = szDevice;
                    ulWrite = static_cast<std::size_t>(lDevice);
                    bSkipRest = !bLineEnd;
                }
            }
        }
        if (ulWrite > 0 && !UPDATE_WriteAll(out.get(), pWrite, ulWrite)) {
            UPDATE_LOG("Write MaunInfoFile: %s failed\n", pszOut);
            return UPDATE_RET_FAILED;
        }
        bLineStart = bLineEnd;
        if (bLineEnd) {
            bSkipRest = false;
        }
    }
    // A copy cut short by a read or close error must not reach the loader.
    if (std::ferror(in.get())) {
        UPDATE_LOG("Read MaunInfoFile: %s failed\n", pszIn);
        return UPDATE_RET_FAILED;
    }
    if (close(out.release()) != 0) {
        UPDATE_LOG("Write MaunInfoFile: %s failed\n", pszOut);
        return UPDATE_RET_FAILED;
    }
    return 0;
}

int UPDATE_LoadManuInfo(const char *pszPath)
{
    UPDATE_LOGF("UPDATE_LoadManuInfo file : %s.\n", pszPath);
    if (access(pszPath, F_OK) != 0) {
        return 0;
    }
    std::string strCopy = pszPath;
    std::size_t ulSlash = strCopy.rfind('/');
    strCopy =
        (ulSlash == std::string::npos ? std::string() : strCopy.substr(0, ulSlash + 1)) + UPDATE_MANUINFO_TMP_NAME;
    int iRet = UPDATE_AdaptManuInfo(pszPath, strCopy.c_str());
    if (iRet != 0) {
        UPDATE_LOGF("UPDATE_AdaptManuInfo file failed: %s.\n", pszPath);
        return iRet;
    }
    char szCmd[MANU_LINE_SIZE];
    std::snprintf(szCmd, sizeof(szCmd), "loadtools %s ManuInfo", strCopy.c_str());
    UPDATE_LOGF("%s\n", szCmd);
    return UPDATE_RunCmd(szCmd);
}
