// Resume decisions of the HTTP download, free of the transfer: a resumed answer is appended
// only when it provably continues the same file.
#include "acquire/resume.h"

#include <charconv>
#include <cmath>
#include <strings.h>

namespace {

std::string_view Trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

bool SameName(std::string_view name, const char *pszWanted)
{
    std::string_view wanted = pszWanted;
    return name.size() == wanted.size() && strncasecmp(name.data(), pszWanted, name.size()) == 0;
}

// A non-negative decimal number filling the whole text.
bool ParseCount(std::string_view text, curl_off_t *pllValue)
{
    if (text.empty()) {
        return false;
    }
    curl_off_t llValue = 0;
    auto [pEnd, ec] = std::from_chars(text.data(), text.data() + text.size(), llValue);
    if (ec != std::errc() || pEnd != text.data() + text.size() || llValue < 0) {
        return false;
    }
    *pllValue = llValue;
    return true;
}

// A weak ETag (W/"...") names a file only loosely: never a proof of the same bytes.
bool IsStrongEtag(std::string_view etag)
{
    return !etag.empty() && etag.front() == '"';
}

// How a request may end and still leave the rest of the file to ask for: the network, not the
// server's answer, cut it short.
bool ResumesAfter(CURLcode eRes)
{
    switch (eRes) {
    case CURLE_OK:
    case CURLE_OPERATION_TIMEDOUT: // no data for the low-speed time
    case CURLE_PARTIAL_FILE: // the connection closed before the announced length
    case CURLE_RECV_ERROR: // the connection was reset
    case CURLE_GOT_NOTHING: // the connection closed without a reply
        return true;
    default:
        return false;
    }
}

} // namespace

void UPDATE_NoteHeader(HTTP_ANSWER_S *pstAnswer, std::string_view line)
{
    line = Trim(line);
    if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
        *pstAnswer = HTTP_ANSWER_S{};
        std::size_t ulSpace = line.find(' ');
        if (ulSpace != std::string_view::npos) {
            std::string_view code = line.substr(ulSpace + 1, 3);
            curl_off_t llCode = 0;
            if (code.size() == 3 && ParseCount(code, &llCode)) {
                pstAnswer->lCode = static_cast<long>(llCode);
            }
        }
        return;
    }
    std::size_t ulColon = line.find(':');
    if (ulColon == std::string_view::npos) {
        return;
    }
    std::string_view name = Trim(line.substr(0, ulColon));
    std::string_view value = Trim(line.substr(ulColon + 1));
    if (SameName(name, "Content-Length")) {
        curl_off_t llLength = 0;
        pstAnswer->llLength = ParseCount(value, &llLength) ? llLength : -1;
    } else if (SameName(name, "Content-Range")) {
        pstAnswer->strRange = value;
    } else if (SameName(name, "ETag")) {
        pstAnswer->strEtag = value;
    } else if (SameName(name, "Last-Modified")) {
        pstAnswer->strModified = value;
    }
}

bool UPDATE_ParseContentRange(std::string_view value, curl_off_t *pllFirst, curl_off_t *pllLast, curl_off_t *pllTotal)
{
    value = Trim(value);
    constexpr std::string_view UNIT = "bytes ";
    if (value.size() < UNIT.size() || strncasecmp(value.data(), UNIT.data(), UNIT.size()) != 0) {
        return false;
    }
    value = Trim(value.substr(UNIT.size()));
    std::size_t ulDash = value.find('-');
    std::size_t ulSlash = value.find('/');
    if (ulDash == std::string_view::npos || ulSlash == std::string_view::npos || ulSlash < ulDash) {
        return false;
    }
    curl_off_t llFirst = 0;
    curl_off_t llLast = 0;
    curl_off_t llTotal = 0;
    if (!ParseCount(value.substr(0, ulDash), &llFirst) ||
        !ParseCount(value.substr(ulDash + 1, ulSlash - ulDash - 1), &llLast) ||
        !ParseCount(value.substr(ulSlash + 1), &llTotal) || llLast < llFirst || llLast >= llTotal) {
        return false;
    }
    *pllFirst = llFirst;
    *pllLast = llLast;
    *pllTotal = llTotal;
    return true;
}

std::string UPDATE_ResumeValidator(const HTTP_FILE_S &stFile)
{
    return !stFile.strEtag.empty() ? stFile.strEtag : stFile.strModified;
}

HTTP_VERDICT_E UPDATE_JudgeAnswer(const HTTP_FILE_S &stFile, const HTTP_ANSWER_S &stAnswer)
{
    curl_off_t llFirst = 0;
    curl_off_t llLast = 0;
    curl_off_t llTotal = 0;
    if (stFile.llReceived == 0) {
        // A request for the whole file: any answer begins it (an error page is judged by its size).
        if (stAnswer.lCode == 206 &&
            (!UPDATE_ParseContentRange(stAnswer.strRange, &llFirst, &llLast, &llTotal) || llFirst != 0)) {
            return HTTP_VERDICT_REFUSE;
        }
        return HTTP_VERDICT_BEGIN;
    }
    if (stAnswer.lCode == 200) {
        // The range was not granted (ignored, or If-Range saw another file): the whole file again.
        return HTTP_VERDICT_BEGIN;
    }
    if (stAnswer.lCode != 206 || !UPDATE_ParseContentRange(stAnswer.strRange, &llFirst, &llLast, &llTotal)) {
        return HTTP_VERDICT_REFUSE;
    }
    if (llFirst != stFile.llReceived || stFile.llLength < 0 || llTotal != stFile.llLength) {
        return HTTP_VERDICT_REFUSE;
    }
    // A server that ignores If-Range still names the file it sends.
    if (IsStrongEtag(stFile.strEtag) && !stAnswer.strEtag.empty() && stAnswer.strEtag != stFile.strEtag) {
        return HTTP_VERDICT_REFUSE;
    }
    if (!stFile.strModified.empty() && !stAnswer.strModified.empty() && stAnswer.strModified != stFile.strModified) {
        return HTTP_VERDICT_REFUSE;
    }
    return HTTP_VERDICT_APPEND;
}

void UPDATE_BeginFile(HTTP_FILE_S *pstFile, const HTTP_ANSWER_S &stAnswer)
{
    curl_off_t llFirst = 0;
    curl_off_t llLast = 0;
    curl_off_t llTotal = -1;
    if (stAnswer.lCode == 206 && UPDATE_ParseContentRange(stAnswer.strRange, &llFirst, &llLast, &llTotal)) {
        pstFile->llLength = llTotal;
    } else {
        pstFile->llLength = stAnswer.llLength;
    }
    pstFile->strEtag = IsStrongEtag(stAnswer.strEtag) ? stAnswer.strEtag : std::string();
    pstFile->strModified = stAnswer.strModified;
    pstFile->llReceived = 0;
}

HTTP_NEXT_E UPDATE_NextRequest(CURLcode eRes, HTTP_VERDICT_E eVerdict, curl_off_t llGot, const HTTP_FILE_S &stFile)
{
    if (eVerdict == HTTP_VERDICT_REFUSE) {
        return HTTP_NEXT_RESTART;
    }
    if (eVerdict == HTTP_VERDICT_NONE) {
        return HTTP_NEXT_DONE;
    }
    // Without an announced length nothing shows what is missing, nor that a range continues it.
    bool bIncomplete = stFile.llLength > 0 && stFile.llReceived < stFile.llLength;
    // A stall (the low-speed limit), a dropped or reset connection, or a short answer that brought
    // bytes: ask for the rest.
    if (bIncomplete && llGot >= 1 && ResumesAfter(eRes)) {
        return HTTP_NEXT_RESUME;
    }
    return HTTP_NEXT_DONE;
}

CURLcode UPDATE_FileOutcome(CURLcode eLast, HTTP_VERDICT_E eVerdict, const HTTP_FILE_S &stFile)
{
    if (eVerdict == HTTP_VERDICT_REFUSE) {
        return CURLE_RANGE_ERROR;
    }
    if (eLast != CURLE_OK) {
        return eLast;
    }
    if (stFile.llLength >= 0 && stFile.llReceived != stFile.llLength) {
        return CURLE_PARTIAL_FILE;
    }
    return CURLE_OK;
}

bool UPDATE_FileTooSmall(const HTTP_FILE_S &stFile, curl_off_t llMinimum)
{
    return stFile.llLength < llMinimum || stFile.llReceived < llMinimum;
}

std::uint32_t UPDATE_FileRate(curl_off_t llTotal, curl_off_t llNow)
{
    if (llTotal <= 0) {
        return 0;
    }
    double dRate = static_cast<double>(llNow) * 100.0 / static_cast<double>(llTotal);
    if (std::isnan(dRate) || dRate <= 0.0) {
        return 0;
    }
    if (dRate >= 100.0) {
        return 100;
    }
    return static_cast<std::uint32_t>(dRate);
}
