// The resume decisions of the HTTP download: which answer continues the file being received,
// when to ask for the rest, when to begin again, and how far along the whole file is.
#pragma once

#include <cstdint>
#include <curl/curl.h>
#include <string>
#include <string_view>

// The file being received, as the answer that began it described it.
struct HTTP_FILE_S {
    curl_off_t llLength = -1; // whole length announced by that answer; -1 when it gave none
    std::string strEtag; // its strong ETag, empty when none
    std::string strModified; // its Last-Modified, empty when none
    curl_off_t llReceived = 0; // bytes of it in the target file
};

// What the resume decision reads of one answer (the last one of a redirect chain).
struct HTTP_ANSWER_S {
    long lCode = 0;
    curl_off_t llLength = -1; // Content-Length; -1 when none
    std::string strRange; // Content-Range, empty when none
    std::string strEtag;
    std::string strModified;
};

enum HTTP_VERDICT_E {
    HTTP_VERDICT_NONE, // no answer judged yet
    HTTP_VERDICT_BEGIN, // the answer carries the file from byte 0: the target starts again with it
    HTTP_VERDICT_APPEND, // the answer continues the file at the received count
    HTTP_VERDICT_REFUSE, // the answer is not part of the file: dropped, the file asked for again from 0
};

enum HTTP_NEXT_E {
    HTTP_NEXT_DONE, // no further request: the outcome is judged
    HTTP_NEXT_RESUME, // ask for the rest from the received count
    HTTP_NEXT_RESTART, // ask for the whole file again
};

// Records one header line of an answer; a status line ("HTTP/...") starts a new answer.
void UPDATE_NoteHeader(HTTP_ANSWER_S *pstAnswer, std::string_view line);

// "bytes FIRST-LAST/TOTAL": true with the three numbers; false for anything else ("*/TOTAL",
// an unknown total, LAST before FIRST).
bool UPDATE_ParseContentRange(std::string_view value, curl_off_t *pllFirst, curl_off_t *pllLast, curl_off_t *pllTotal);

// The If-Range value of a request for the rest: the strong ETag, else Last-Modified, else empty.
std::string UPDATE_ResumeValidator(const HTTP_FILE_S &stFile);

// Whether stAnswer, the answer to a request from stFile.llReceived (0: the whole file), is
// the file from its start (BEGIN), its continuation (APPEND) or neither (REFUSE).
HTTP_VERDICT_E UPDATE_JudgeAnswer(const HTTP_FILE_S &stFile, const HTTP_ANSWER_S &stAnswer);

// Makes stAnswer, judged BEGIN, the answer that begins the file: nothing received yet.
void UPDATE_BeginFile(HTTP_FILE_S *pstFile, const HTTP_ANSWER_S &stAnswer);

// After a request that ended with eRes, was judged eVerdict and wrote llGot bytes.
HTTP_NEXT_E UPDATE_NextRequest(CURLcode eRes, HTTP_VERDICT_E eVerdict, curl_off_t llGot, const HTTP_FILE_S &stFile);

// The download's result after its last request: CURLE_OK only for a complete file.
CURLcode UPDATE_FileOutcome(CURLcode eLast, HTTP_VERDICT_E eVerdict, const HTTP_FILE_S &stFile);

// Too small to be a package: judged on the whole file, its announced length and what arrived.
bool UPDATE_FileTooSmall(const HTTP_FILE_S &stFile, curl_off_t llMinimum);

// Percent of llTotal that llNow is, 0 to 100; 0 while no length is known.
std::uint32_t UPDATE_FileRate(curl_off_t llTotal, curl_off_t llNow);
