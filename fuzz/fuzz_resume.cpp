// Server answer headers (one per line; the first line gives the received count and the first
// length) through the header reader and the resume decision: an answer is only ever appended
// when its range starts at the received count with the first total.
#include "acquire/resume.h"

#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *pData, std::size_t ulSize)
{
    std::string_view input(reinterpret_cast<const char *>(pData), ulSize);
    std::size_t ulEnd = input.find('\n');
    std::string_view state = input.substr(0, ulEnd);
    HTTP_FILE_S stFile;
    HTTP_ANSWER_S stState;
    UPDATE_NoteHeader(&stState, "Content-Length: " + std::string(state.substr(0, state.find(' '))));
    stFile.llReceived = stState.llLength > 0 ? stState.llLength : 0;
    std::size_t ulSpace = state.find(' ');
    UPDATE_NoteHeader(&stState, "Content-Length: " +
                                    std::string(ulSpace == std::string_view::npos ? "" : state.substr(ulSpace + 1)));
    stFile.llLength = stState.llLength;
    stFile.strEtag = "\"e\"";

    HTTP_ANSWER_S stAnswer;
    while (ulEnd != std::string_view::npos) {
        input.remove_prefix(ulEnd + 1);
        ulEnd = input.find('\n');
        UPDATE_NoteHeader(&stAnswer, input.substr(0, ulEnd));
    }
    curl_off_t llFirst = 0, llLast = 0, llTotal = 0;
    bool bRange = UPDATE_ParseContentRange(stAnswer.strRange, &llFirst, &llLast, &llTotal);
    if (bRange && !(0 <= llFirst && llFirst <= llLast && llLast < llTotal)) {
        __builtin_trap();
    }
    HTTP_VERDICT_E eVerdict = UPDATE_JudgeAnswer(stFile, stAnswer);
    if (eVerdict == HTTP_VERDICT_APPEND &&
        (stFile.llReceived == 0 || stAnswer.lCode != 206 || !bRange || llFirst != stFile.llReceived ||
         llTotal != stFile.llLength || (!stAnswer.strEtag.empty() && stAnswer.strEtag != stFile.strEtag))) {
        __builtin_trap();
    }
    if (eVerdict == HTTP_VERDICT_BEGIN) {
        UPDATE_BeginFile(&stFile, stAnswer);
        if (stFile.llReceived != 0 || (!stFile.strEtag.empty() && stFile.strEtag.front() != '"')) {
            __builtin_trap();
        }
    }
    if (UPDATE_FileRate(stFile.llLength, stFile.llReceived) > 100) {
        __builtin_trap();
    }
    return 0;
}
