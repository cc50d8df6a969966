/*
 * Collects the device's identity texts and prints them. Board type and boot loader version come
 * from the first line of a command, the firmware versions and build time from keyed lines of a
 * text file; the record returned by UPDATE_Device can replace each command or file, or give the
 * first two values outright. Failures leave a printable text in the outputs, so UPDATE_ShowVersion
 * can ignore the results. The version file's reader leaves absent keys alone, so its caller must
 * fill the buffers first.
 */
#include "version.h"
#include "update_device.h"

#include "unique_fd.h"
#include "update_log.h"
#include "update_types.h"
#include "update_result.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

constexpr const char *VERSION_FILE = "/.version";
constexpr const char *BOARD_TYPE_CMD = "cat /proc/board_type";
constexpr const char *UBOOT_REV_CMD = "cat /proc/uboot_rev";
constexpr const char *UNKNOWN = "Unknown";

// The device record's source, or the device's own.
const char *Source(const char *pszRecord, const char *pszOwn)
{
    return pszRecord != nullptr ? pszRecord : pszOwn;
}

// First output line of a constant command, without its last character (the newline); a value
// given instead of the command as it is.
int ReadCmdLine(const char *pszCmd, const char *pszValue, char *pszOut, std::size_t ulSize)
{
    // A given value wins over the command, which is then not run at all.
    if (pszValue != nullptr) {
        UPDATE_CopyText(pszOut, ulSize, pszValue);
        return 0;
    }
    UniquePipe pipe(::popen(pszCmd, "re"));
    if (!pipe) {
        UPDATE_CopyText(pszOut, ulSize, UNKNOWN);
        return UPDATE_RET_FAILED;
    }
    char szLine[256] = {};
    if (std::fgets(szLine, sizeof(szLine), pipe.get()) == nullptr) {
        UPDATE_CopyText(pszOut, ulSize, UNKNOWN);
        return UPDATE_RET_FAILED;
    }
    // For "ABC\n" the length is 4 and ABC is stored. The test for 0 keeps the subtraction from
    // wrapping when the line starts with a NUL.
    std::size_t ulLen = std::strlen(szLine);
    UPDATE_CopyText(pszOut, ulSize, std::string_view(szLine, ulLen > 0 ? ulLen - 1 : 0));
    return 0;
}

bool IsBlank(char c)
{
    // isspace is undefined for negative values other than EOF, which a plain char above 127 can
    // become; hence the cast.
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// Next blank-separated word at *ppszCursor (leading blanks skipped); empty when none.
std::string_view NextWord(const char **ppszCursor)
{
    const char *psz = *ppszCursor;
    while (*psz != '\0' && IsBlank(*psz)) {
        ++psz;
    }
    const char *pszStart = psz;
    // A newline counts as blank, so the last word of a line comes out without it.
    while (*psz != '\0' && !IsBlank(*psz)) {
        ++psz;
    }
    *ppszCursor = psz;
    // The view points into the caller's line buffer, so it must be stored before the next line is
    // read. The cursor now stands just after the word, ready for another call.
    return std::string_view(pszStart, static_cast<std::size_t>(psz - pszStart));
}

// Stores the word cut to the output's capacity; an absent word leaves the output alone.
void StoreWord(std::string_view word, char *pszOut, std::size_t ulSize)
{
    if (!word.empty()) {
        UPDATE_CopyText(pszOut, ulSize, word);
    }
}

} // namespace

int UPDATE_GetBoardType(char *pszBoardType, std::size_t ulSize)
{
    return ReadCmdLine(Source(UPDATE_Device().pszBoardTypeCmd, BOARD_TYPE_CMD), UPDATE_Device().pszBoardType,
                       pszBoardType, ulSize);
}

int UPDATE_GetUbootVersion(char *pszOut, std::size_t ulSize)
{
    return ReadCmdLine(Source(UPDATE_Device().pszUbootCmd, UBOOT_REV_CMD), UPDATE_Device().pszUbootVersion, pszOut,
                       ulSize);
}

int UPDATE_GetVersion(char *pszPubVersion, char *pszInnerVersion, char *pszBuildDate, char *pszBuildTime)
{
    UniqueFile file(std::fopen(Source(UPDATE_Device().pszVersionFile, VERSION_FILE), "re"));
    if (!file) {
        UPDATE_LOG("open version file error");
        UPDATE_CopyText(pszPubVersion, UPDATE_IDENT_SIZE, UNKNOWN);
        UPDATE_CopyText(pszInnerVersion, UPDATE_IDENT_SIZE, UNKNOWN);
        return UPDATE_RET_FAILED;
    }
    char szLine[128];
    // Keys count only at the very start of what fgets returns. When a key occurs again, its later
    // non-empty value replaces the earlier one.
    while (std::fgets(szLine, sizeof(szLine), file.get()) != nullptr) {
        std::string_view line(szLine);
        const char *pszCursor = nullptr;
        if (line.starts_with("PUB:")) {
            pszCursor = szLine + 4;
            StoreWord(NextWord(&pszCursor), pszPubVersion, UPDATE_IDENT_SIZE);
        } else if (line.starts_with("INN:")) {
            pszCursor = szLine + 4;
            StoreWord(NextWord(&pszCursor), pszInnerVersion, UPDATE_IDENT_SIZE);
        } else if (line.starts_with("BUILD:")) {
            pszCursor = szLine + 6;
            // The two calls share the cursor, so their order matters: the first word is the date,
            // the second the time.
            std::string_view date = NextWord(&pszCursor);
            std::string_view time = NextWord(&pszCursor);
            // The time counts only after a date, as two words of one line.
            if (!date.empty()) {
                StoreWord(date, pszBuildDate, UPDATE_BUILD_DATE_SIZE);
                StoreWord(time, pszBuildTime, UPDATE_BUILD_TIME_SIZE);
            }
        }
    }
    return 0;
}

void UPDATE_ShowVersion(std::uint16_t usShowType)
{
    // These presets are what gets printed when the file opens but lacks a key; date and time then
    // stay empty.
    char szPub[UPDATE_IDENT_SIZE] = "Unknown";
    char szInner[UPDATE_IDENT_SIZE] = "Unknown";
    char szDate[UPDATE_BUILD_DATE_SIZE] = "";
    char szTime[UPDATE_BUILD_TIME_SIZE] = "";
    char szBoard[UPDATE_IDENT_SIZE] = "Unknown";
    char szUboot[UPDATE_IDENT_SIZE] = "Unknown";
    UPDATE_GetVersion(szPub, szInner, szDate, szTime);
    UPDATE_GetBoardType(szBoard, sizeof(szBoard));
    UPDATE_GetUbootVersion(szUboot, sizeof(szUboot));
    if (usShowType == UPDATE_SHOW_INNER) {
        UPDATE_PRINT("Inerversion: %s\n", szInner);
    } else if (usShowType == UPDATE_SHOW_VERSION) {
        UPDATE_PRINT("Current version: %s\n", szPub);
        UPDATE_PRINT("Inerversion: %s\n", szInner);
        UPDATE_PRINT("Board type: %s\n", szBoard);
        UPDATE_PRINT("Uboot version: %s\n", szUboot);
        UPDATE_PRINT("Build date: %s %s\n", szDate, szTime);
    }
}
