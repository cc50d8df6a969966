// The resume decisions of the HTTP download: which answers continue the file, when to ask again.
#include "acquire/resume.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Checks the decisions of a resumable download on plain values, without a network. Header lines
// fill an HTTP_ANSWER_S, which is judged against the HTTP_FILE_S describing what has arrived so
// far. The verdict says whether the body begins the file, is appended or is refused, and together
// with the curl result it selects the next request and the final outcome. A length of -1 means
// unknown throughout, and such a file is never continued.
TEST(ContentRange, OnlyACompleteByteRangeInsideItsTotal)
{
    struct Case {
        const char *pszValue;
        bool bOk;
        curl_off_t llFirst, llLast, llTotal;
    };
    // A range is accepted when first <= last < total. In a 1000-byte file the last valid position
    // is 999, so "100-1000/1000" is refused. Leading blanks and the case of the unit do not
    // matter, but trailing text does.
    for (const Case &c : {
             Case{"bytes 100-199/1000", true, 100, 199, 1000},
             Case{"bytes 0-0/1", true, 0, 0, 1},
             Case{"Bytes 5-9/10", true, 5, 9, 10},
             Case{"  bytes 3000000-10485759/10485760 ", true, 3000000, 10485759, 10485760},
             Case{"bytes */1000", false, 0, 0, 0},
             Case{"bytes 100-199/*", false, 0, 0, 0},
             Case{"bytes 200-100/1000", false, 0, 0, 0},
             Case{"bytes 100-1000/1000", false, 0, 0, 0},
             Case{"bytes 100-/1000", false, 0, 0, 0},
             Case{"bytes -5-9/10", false, 0, 0, 0},
             Case{"bytes 1-2/3 x", false, 0, 0, 0},
             Case{"items 1-2/3", false, 0, 0, 0},
             Case{"", false, 0, 0, 0},
         }) {
        SCOPED_TRACE(c.pszValue);
        // No accepted range can yield a negative number, so -7 shows whether an output was
        // written.
        curl_off_t llFirst = -7, llLast = -7, llTotal = -7;
        EXPECT_EQ(UPDATE_ParseContentRange(c.pszValue, &llFirst, &llLast, &llTotal), c.bOk);
        if (c.bOk) {
            EXPECT_EQ(llFirst, c.llFirst);
            EXPECT_EQ(llLast, c.llLast);
            EXPECT_EQ(llTotal, c.llTotal);
        } else {
            EXPECT_EQ(llFirst, -7); // untouched
        }
    }
}

TEST(AnswerHeaders, TheLastAnswerOfARedirectChainIsKept)
{
    HTTP_ANSWER_S stAnswer;
    for (const char *pszLine :
         {"HTTP/1.1 302 Found\r\n", "Location: /elsewhere\r\n", "Content-Length: 6\r\n", "ETag: \"redirect\"\r\n",
          "\r\n", "HTTP/1.1 206 Partial Content\r\n", "content-range: bytes 5-9/10\r\n", "ETAG:  \"abc\" \r\n",
          "Last-Modified: Sun, 13 Sep 2020 12:26:40 GMT\r\n", "Content-Length: 5\r\n", "\r\n"}) {
        UPDATE_NoteHeader(&stAnswer, pszLine);
    }
    EXPECT_EQ(stAnswer.lCode, 206);
    EXPECT_EQ(stAnswer.llLength, 5);
    EXPECT_EQ(stAnswer.strRange, "bytes 5-9/10");
    EXPECT_EQ(stAnswer.strEtag, "\"abc\"");
    EXPECT_EQ(stAnswer.strModified, "Sun, 13 Sep 2020 12:26:40 GMT");

    UPDATE_NoteHeader(&stAnswer, "HTTP/2 200\r\n");
    EXPECT_EQ(stAnswer.lCode, 200);
    EXPECT_EQ(stAnswer.llLength, -1);
    EXPECT_EQ(stAnswer.strRange, "");
    UPDATE_NoteHeader(&stAnswer, "Content-Length: 12x\r\n");
    EXPECT_EQ(stAnswer.llLength, -1);
}

// The body length is not a parameter and stays at its default of -1; a test that needs one sets it
// afterwards.
HTTP_ANSWER_S Answer(long lCode, const char *pszRange = "", const char *pszEtag = "", const char *pszModified = "")
{
    HTTP_ANSWER_S stAnswer;
    stAnswer.lCode = lCode;
    stAnswer.strRange = pszRange;
    stAnswer.strEtag = pszEtag;
    stAnswer.strModified = pszModified;
    return stAnswer;
}

HTTP_FILE_S File(curl_off_t llLength, curl_off_t llReceived, const char *pszEtag = "\"e1\"",
                 const char *pszModified = "M1")
{
    HTTP_FILE_S stFile;
    stFile.llLength = llLength;
    stFile.llReceived = llReceived;
    stFile.strEtag = pszEtag;
    stFile.strModified = pszModified;
    return stFile;
}

TEST(JudgeAnswer, OnlyTheSameFileFromTheReceivedCountIsAppended)
{
    struct Case {
        const char *pszWhat;
        HTTP_FILE_S stFile;
        HTTP_ANSWER_S stAnswer;
        HTTP_VERDICT_E eVerdict;
    };
    const HTTP_FILE_S stPart = File(1000, 400);
    for (const Case &c : std::vector<Case>{
             {"whole file asked: 200", File(-1, 0), Answer(200), HTTP_VERDICT_BEGIN},
             {"whole file asked: an error page is judged later by its size", File(-1, 0), Answer(404),
              HTTP_VERDICT_BEGIN},
             {"whole file asked: 206 from byte 0", File(-1, 0), Answer(206, "bytes 0-999/1000"), HTTP_VERDICT_BEGIN},
             {"whole file asked: 206 from elsewhere", File(-1, 0), Answer(206, "bytes 5-999/1000"),
              HTTP_VERDICT_REFUSE},
             {"the rest, same ETag", stPart, Answer(206, "bytes 400-999/1000", "\"e1\""), HTTP_VERDICT_APPEND},
             {"the rest, no validator sent", stPart, Answer(206, "bytes 400-999/1000"), HTTP_VERDICT_APPEND},
             {"part of the rest", stPart, Answer(206, "bytes 400-699/1000"), HTTP_VERDICT_APPEND},
             {"another start", stPart, Answer(206, "bytes 300-999/1000"), HTTP_VERDICT_REFUSE},
             // The start is exact: one byte either way would join or skip a byte.
             {"a start one byte late", stPart, Answer(206, "bytes 401-999/1000"), HTTP_VERDICT_REFUSE},
             {"a start one byte early", stPart, Answer(206, "bytes 399-999/1000"), HTTP_VERDICT_REFUSE},
             {"a start one byte late, no validator", File(1000, 400, "", ""), Answer(206, "bytes 401-999/1000"),
              HTTP_VERDICT_REFUSE},
             {"another total", stPart, Answer(206, "bytes 400-1099/1100"), HTTP_VERDICT_REFUSE},
             {"another ETag", stPart, Answer(206, "bytes 400-999/1000", "\"e2\""), HTTP_VERDICT_REFUSE},
             {"another Last-Modified", stPart, Answer(206, "bytes 400-999/1000", "", "M2"), HTTP_VERDICT_REFUSE},
             {"206 without Content-Range", stPart, Answer(206), HTTP_VERDICT_REFUSE},
             {"206 with an unknown total", stPart, Answer(206, "bytes */1000"), HTTP_VERDICT_REFUSE},
             {"range not granted: the whole file again", stPart, Answer(200, "", "\"e1\""), HTTP_VERDICT_BEGIN},
             {"range not satisfiable", stPart, Answer(416, "bytes */900"), HTTP_VERDICT_REFUSE},
             {"server error", stPart, Answer(503), HTTP_VERDICT_REFUSE},
             {"first length unknown: nothing to continue", File(-1, 400), Answer(206, "bytes 400-999/1000"),
              HTTP_VERDICT_REFUSE},
             {"file began with a weak ETag (not kept)", File(1000, 400, "", ""),
              Answer(206, "bytes 400-999/1000", "W/\"x\""), HTTP_VERDICT_APPEND},
         }) {
        SCOPED_TRACE(c.pszWhat);
        EXPECT_EQ(UPDATE_JudgeAnswer(c.stFile, c.stAnswer), c.eVerdict);
    }
}

TEST(BeginFile, TheAnswerThatBeginsTheFileDescribesIt)
{
    // The old values are all different from the new ones, so anything left over from the previous
    // file would show.
    HTTP_FILE_S stFile = File(77, 55, "\"old\"", "old");
    HTTP_ANSWER_S stAnswer = Answer(200, "", "\"new\"", "Mon, 14 Sep 2020 00:00:00 GMT");
    stAnswer.llLength = 1000;
    UPDATE_BeginFile(&stFile, stAnswer);
    EXPECT_EQ(stFile.llLength, 1000);
    EXPECT_EQ(stFile.llReceived, 0);
    EXPECT_EQ(stFile.strEtag, "\"new\"");
    EXPECT_EQ(stFile.strModified, "Mon, 14 Sep 2020 00:00:00 GMT");
    // With both an ETag and a date stored, the ETag is preferred.
    EXPECT_EQ(UPDATE_ResumeValidator(stFile), "\"new\"");

    // A weak ETag proves nothing about the bytes: the date is the validator then.
    stAnswer = Answer(200, "", "W/\"weak\"", "Tue, 15 Sep 2020 00:00:00 GMT");
    UPDATE_BeginFile(&stFile, stAnswer);
    EXPECT_EQ(stFile.llLength, -1);
    EXPECT_EQ(stFile.strEtag, "");
    EXPECT_EQ(UPDATE_ResumeValidator(stFile), "Tue, 15 Sep 2020 00:00:00 GMT");

    stAnswer = Answer(206, "bytes 0-99/5000");
    // The 100 bytes are only this part's body. The file's length must come from the range total,
    // 5000, or the download would look complete after the first part.
    stAnswer.llLength = 100;
    UPDATE_BeginFile(&stFile, stAnswer);
    EXPECT_EQ(stFile.llLength, 5000);
    // This answer had neither ETag nor date, so the date of the previous file has to be gone as
    // well.
    EXPECT_EQ(UPDATE_ResumeValidator(stFile), "");
}

TEST(NextRequest, ResumedOnlyWhileAKnownFileGrows)
{
    struct Case {
        const char *pszWhat;
        CURLcode eRes;
        HTTP_VERDICT_E eVerdict;
        curl_off_t llGot;
        HTTP_FILE_S stFile;
        HTTP_NEXT_E eNext;
    };
    for (const Case &c : std::vector<Case>{
             {"stall after bytes", CURLE_OPERATION_TIMEDOUT, HTTP_VERDICT_APPEND, 10, File(1000, 500),
              HTTP_NEXT_RESUME},
             {"stall in the first request", CURLE_OPERATION_TIMEDOUT, HTTP_VERDICT_BEGIN, 500, File(1000, 500),
              HTTP_NEXT_RESUME},
             {"stall without a new byte", CURLE_OPERATION_TIMEDOUT, HTTP_VERDICT_APPEND, 0, File(1000, 500),
              HTTP_NEXT_DONE},
             {"stall before any answer", CURLE_OPERATION_TIMEDOUT, HTTP_VERDICT_NONE, 0, File(-1, 0), HTTP_NEXT_DONE},
             {"stall, length unknown", CURLE_OPERATION_TIMEDOUT, HTTP_VERDICT_BEGIN, 500, File(-1, 500),
              HTTP_NEXT_DONE},
             {"a part of the rest arrived", CURLE_OK, HTTP_VERDICT_APPEND, 300, File(1000, 700), HTTP_NEXT_RESUME},
             {"complete", CURLE_OK, HTTP_VERDICT_APPEND, 500, File(1000, 1000), HTTP_NEXT_DONE},
             {"connection dropped after bytes", CURLE_PARTIAL_FILE, HTTP_VERDICT_APPEND, 10, File(1000, 500),
              HTTP_NEXT_RESUME},
             {"connection dropped in the first request", CURLE_PARTIAL_FILE, HTTP_VERDICT_BEGIN, 500, File(1000, 500),
              HTTP_NEXT_RESUME},
             {"connection reset after bytes", CURLE_RECV_ERROR, HTTP_VERDICT_APPEND, 10, File(1000, 500),
              HTTP_NEXT_RESUME},
             {"closed empty reply", CURLE_GOT_NOTHING, HTTP_VERDICT_APPEND, 10, File(1000, 500), HTTP_NEXT_RESUME},
             {"connection dropped without a new byte", CURLE_PARTIAL_FILE, HTTP_VERDICT_APPEND, 0, File(1000, 500),
              HTTP_NEXT_DONE},
             {"connection reset before any answer", CURLE_RECV_ERROR, HTTP_VERDICT_NONE, 0, File(-1, 0),
              HTTP_NEXT_DONE},
             {"connection dropped, length unknown", CURLE_PARTIAL_FILE, HTTP_VERDICT_BEGIN, 500, File(-1, 500),
              HTTP_NEXT_DONE},
             {"cannot connect", CURLE_COULDNT_CONNECT, HTTP_VERDICT_APPEND, 0, File(1000, 500), HTTP_NEXT_DONE},
             {"a write error after bytes", CURLE_WRITE_ERROR, HTTP_VERDICT_APPEND, 10, File(1000, 500), HTTP_NEXT_DONE},
             {"answer dropped", CURLE_WRITE_ERROR, HTTP_VERDICT_REFUSE, 0, File(1000, 500), HTTP_NEXT_RESTART},
             {"empty answer dropped", CURLE_OK, HTTP_VERDICT_REFUSE, 0, File(1000, 500), HTTP_NEXT_RESTART},
         }) {
        SCOPED_TRACE(c.pszWhat);
        EXPECT_EQ(UPDATE_NextRequest(c.eRes, c.eVerdict, c.llGot, c.stFile), c.eNext);
    }
}

TEST(FileOutcome, OnlyACompleteFileSucceeds)
{
    EXPECT_EQ(UPDATE_FileOutcome(CURLE_OK, HTTP_VERDICT_APPEND, File(1000, 1000)), CURLE_OK);
    // Without a known length there is nothing to compare the 5000 bytes with, so curl's success
    // decides.
    EXPECT_EQ(UPDATE_FileOutcome(CURLE_OK, HTTP_VERDICT_BEGIN, File(-1, 5000)), CURLE_OK);
    // Curl is content with a part that arrived in full; 700 of 1000 bytes still make an incomplete
    // file.
    EXPECT_EQ(UPDATE_FileOutcome(CURLE_OK, HTTP_VERDICT_APPEND, File(1000, 700)), CURLE_PARTIAL_FILE);
    // An error reported by curl is passed on and not replaced by the partial-file code.
    EXPECT_EQ(UPDATE_FileOutcome(CURLE_OPERATION_TIMEDOUT, HTTP_VERDICT_APPEND, File(1000, 700)),
              CURLE_OPERATION_TIMEDOUT);
    // Given up on an answer that does not continue the file: a range error, whatever the request said.
    EXPECT_EQ(UPDATE_FileOutcome(CURLE_WRITE_ERROR, HTTP_VERDICT_REFUSE, File(1000, 0)), CURLE_RANGE_ERROR);
    // The refusal outweighs even a successful transfer.
    EXPECT_EQ(UPDATE_FileOutcome(CURLE_OK, HTTP_VERDICT_REFUSE, File(1000, 0)), CURLE_RANGE_ERROR);
}

TEST(FileTooSmall, JudgedOnTheWholeFile)
{
    // The minimum itself is enough: 10240 passes and 10239 does not.
    EXPECT_FALSE(UPDATE_FileTooSmall(File(10240, 10240), 10240));
    EXPECT_TRUE(UPDATE_FileTooSmall(File(10239, 10239), 10240));
    // A file of unknown length counts as too small even though 65536 bytes have arrived.
    EXPECT_TRUE(UPDATE_FileTooSmall(File(-1, 65536), 10240));
    // Completed by a request for its last 4000 bytes: still a 300000-byte file.
    EXPECT_FALSE(UPDATE_FileTooSmall(File(300000, 300000), 10240));
}

TEST(FileRate, PercentOfTheWholeLength)
{
    // A zero or unknown length gives 0 percent, which also avoids dividing by zero.
    EXPECT_EQ(UPDATE_FileRate(0, 0), 0u);
    EXPECT_EQ(UPDATE_FileRate(-1, 5), 0u);
    // The percentage is rounded down: one of three bytes is 33.
    EXPECT_EQ(UPDATE_FileRate(3, 1), 33u);
    EXPECT_EQ(UPDATE_FileRate(1000, 1000), 100u);
    // More bytes than announced still show 100.
    EXPECT_EQ(UPDATE_FileRate(1000, 2000), 100u);
    // One byte short of the end must remain 99, so 100 appears only for a complete file.
    EXPECT_EQ(UPDATE_FileRate(10485760, 10485759), 99u);
}

} // namespace
