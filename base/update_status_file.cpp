// The run's status file: made anew for every change and renamed over the public name, so that
// a reader always finds one whole record, and never written through anything another user put there.
#include "update_status_file.h"

#include "fd_io.h"
#include "tmp_file.h"
#include "unique_fd.h"
#include "update_result.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char *STATUS_TEMPLATE = "/tmp/.update_status.XXXXXX";
constexpr std::size_t STATUS_MAX_READ = 8192;
constexpr std::size_t TEXT_MAX = 400;

enum STATUS_MODE_E { MODE_OFF, MODE_OWN, MODE_CONTINUE };

struct PUBLISHER_S {
    std::mutex mutex;
    STATUS_MODE_E eMode = MODE_OFF;
    UPDATE_STATUS_REC_S stRec;
    long long llLastMs = -1; // when the record was last published
    bool bFinished = false;
};

PUBLISHER_S &Publisher()
{
    // Never destroyed: a worker may still report while the process ends.
    static auto *pstPub = new PUBLISHER_S;
    return *pstPub;
}

long long NowMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

constexpr const char *PHASE_NAMES[] = {"",      "fetch",  "copy",      "signature", "checksum", "erase",
                                       "write", "verify", "hand-over", "done",      "failed"};

void AppendText(std::string *pstrOut, std::string_view text)
{
    pstrOut->push_back('"');
    for (char c : text.substr(0, TEXT_MAX)) {
        if (c == '"' || c == '\\') {
            pstrOut->push_back('\\');
            pstrOut->push_back(c);
        } else if (c == '\n' || c == '\t' || c == '\r') {
            pstrOut->push_back(' ');
        } else if (c < 0x20 || c > 0x7e) {
            // The file is valid JSON whatever the text held: ASCII only.
            pstrOut->push_back('?');
        } else {
            pstrOut->push_back(c);
        }
    }
    pstrOut->push_back('"');
}

// Replaces the file with the record. Called with the publisher's lock held.
void WriteRecord(const UPDATE_STATUS_REC_S &stRec)
{
    const std::string strJson = UPDATE_StatusJson(stRec);
    char szTmp[32];
    std::snprintf(szTmp, sizeof(szTmp), "%s", STATUS_TEMPLATE);
    // A new name, created exclusively: nothing another user made is written.
    UniqueFd fd(mkostemp(szTmp, O_CLOEXEC));
    if (!fd) {
        return;
    }
    bool bOk = fchmod(fd.get(), 0644) == 0 && UPDATE_WriteAll(fd.get(), strJson.data(), strJson.size());
    fd.reset();
    if (bOk && rename(szTmp, UPDATE_STATUS_FILE) != 0) {
        // A directory planted under the name: freed once, then the record takes its place.
        bOk = UPDATE_RemovePath(UPDATE_STATUS_FILE) == 0 && rename(szTmp, UPDATE_STATUS_FILE) == 0;
    }
    if (!bOk) {
        unlink(szTmp);
    }
}

// Publishes the record now, or at the next report once the interval has passed.
void Publish(PUBLISHER_S &stPub, bool bForce)
{
    if (stPub.eMode == MODE_OFF || stPub.bFinished) {
        return;
    }
    const long long llNow = NowMs();
    if (!bForce && stPub.llLastMs >= 0 && llNow - stPub.llLastMs < static_cast<long long>(UPDATE_STATUS_INTERVAL_MS)) {
        return;
    }
    stPub.llLastMs = llNow;
    stPub.stRec.iPid = static_cast<int>(getpid());
    WriteRecord(stPub.stRec);
}

// A JSON reader for the flat records this program writes: numbers and strings.
class FlatReader {
public:
    explicit FlatReader(std::string_view text) : m_text(text) {}

    bool Open()
    {
        return Skip('{');
    }
    bool AtEnd()
    {
        return Skip('}');
    }
    bool Comma()
    {
        return Skip(',');
    }
    bool Key(std::string *pstrKey)
    {
        return String(pstrKey) && Skip(':');
    }
    bool IsString()
    {
        Blanks();
        return m_ulAt < m_text.size() && m_text[m_ulAt] == '"';
    }
    bool String(std::string *pstrOut)
    {
        if (!Skip('"')) {
            return false;
        }
        pstrOut->clear();
        while (m_ulAt < m_text.size() && m_text[m_ulAt] != '"') {
            char c = m_text[m_ulAt++];
            if (c == '\\') {
                if (m_ulAt >= m_text.size()) {
                    return false;
                }
                c = m_text[m_ulAt++];
            }
            pstrOut->push_back(c);
        }
        return Skip('"');
    }
    bool Number(long long *pllOut)
    {
        Blanks();
        const char *pBegin = m_text.data() + m_ulAt;
        auto [pEnd, ec] = std::from_chars(pBegin, m_text.data() + m_text.size(), *pllOut);
        if (ec != std::errc()) {
            return false;
        }
        m_ulAt += static_cast<std::size_t>(pEnd - pBegin);
        return true;
    }

private:
    void Blanks()
    {
        while (m_ulAt < m_text.size() && (m_text[m_ulAt] == ' ' || m_text[m_ulAt] == '\n')) {
            ++m_ulAt;
        }
    }
    bool Skip(char c)
    {
        Blanks();
        if (m_ulAt < m_text.size() && m_text[m_ulAt] == c) {
            ++m_ulAt;
            return true;
        }
        return false;
    }

    std::string_view m_text;
    std::size_t m_ulAt = 0;
};

UPDATE_PHASE_E PhaseByName(std::string_view name)
{
    for (std::size_t i = 1; i < sizeof(PHASE_NAMES) / sizeof(PHASE_NAMES[0]); ++i) {
        if (name == PHASE_NAMES[i]) {
            return static_cast<UPDATE_PHASE_E>(i);
        }
    }
    return UPDATE_PHASE_NONE;
}

// The record in the file when it is this user's own regular file that only this user may write.
bool ReadOwnRecord(UPDATE_STATUS_REC_S *pstRec)
{
    UniqueFd fd(open(UPDATE_STATUS_FILE, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 022) != 0 ||
        st.st_nlink != 1 || st.st_size <= 0 || static_cast<std::size_t>(st.st_size) > STATUS_MAX_READ) {
        return false;
    }
    std::string strText(static_cast<std::size_t>(st.st_size), '\0');
    if (UPDATE_ReadFull(fd.get(), strText.data(), strText.size()) != static_cast<ssize_t>(strText.size())) {
        return false;
    }
    return UPDATE_StatusParse(strText, pstRec);
}

} // namespace

const char *UPDATE_PhaseName(UPDATE_PHASE_E ePhase)
{
    const auto ulIndex = static_cast<std::size_t>(ePhase);
    return ulIndex < sizeof(PHASE_NAMES) / sizeof(PHASE_NAMES[0]) ? PHASE_NAMES[ulIndex] : "";
}

std::string UPDATE_StatusJson(const UPDATE_STATUS_REC_S &stRec)
{
    std::string str = "{\"format\":" + std::to_string(UPDATE_STATUS_FORMAT) + ",\"pid\":" + std::to_string(stRec.iPid) +
                      ",\"phase\":";
    AppendText(&str, UPDATE_PhaseName(stRec.ePhase));
    str += ",\"component\":";
    AppendText(&str, stRec.strComponent);
    str += ",\"done\":" + std::to_string(stRec.ullDone) + ",\"total\":" + std::to_string(stRec.ullTotal) +
           ",\"percent\":" + std::to_string(stRec.uiPercent);
    if (stRec.ePhase == UPDATE_PHASE_DONE || stRec.ePhase == UPDATE_PHASE_FAILED) {
        str += ",\"result\":";
        AppendText(&str, stRec.iResult == 0 ? "success" : "failure");
        str += ",\"code\":" + std::to_string(stRec.iResult) + ",\"exit_status\":" + std::to_string(stRec.iExitStatus) +
               ",\"closing\":";
        AppendText(&str, stRec.strClosing);
    }
    str += "}\n";
    return str;
}

bool UPDATE_StatusParse(std::string_view text, UPDATE_STATUS_REC_S *pstRec)
{
    FlatReader reader(text);
    UPDATE_STATUS_REC_S stRec;
    long long llFormat = -1;
    if (!reader.Open()) {
        return false;
    }
    bool bFirst = true;
    while (!reader.AtEnd()) {
        if (!bFirst && !reader.Comma()) {
            return false;
        }
        bFirst = false;
        std::string strKey;
        if (!reader.Key(&strKey)) {
            return false;
        }
        if (reader.IsString()) {
            std::string strValue;
            if (!reader.String(&strValue)) {
                return false;
            }
            if (strKey == "phase") {
                stRec.ePhase = PhaseByName(strValue);
            } else if (strKey == "component") {
                stRec.strComponent = strValue;
            } else if (strKey == "closing") {
                stRec.strClosing = strValue;
            }
            continue;
        }
        long long llValue = 0;
        if (!reader.Number(&llValue)) {
            return false;
        }
        if (strKey == "format") {
            llFormat = llValue;
        } else if (strKey == "pid") {
            stRec.iPid = static_cast<int>(llValue);
        } else if (strKey == "done") {
            stRec.ullDone = static_cast<std::uint64_t>(llValue);
        } else if (strKey == "total") {
            stRec.ullTotal = static_cast<std::uint64_t>(llValue);
        } else if (strKey == "percent") {
            stRec.uiPercent = static_cast<std::uint32_t>(llValue);
        } else if (strKey == "code") {
            stRec.iResult = static_cast<int>(llValue);
        } else if (strKey == "exit_status") {
            stRec.iExitStatus = static_cast<int>(llValue);
        }
    }
    if (llFormat != UPDATE_STATUS_FORMAT || stRec.ePhase == UPDATE_PHASE_NONE) {
        return false;
    }
    *pstRec = std::move(stRec);
    return true;
}

void UPDATE_StatusBegin(bool bOwnRun)
{
    PUBLISHER_S &stPub = Publisher();
    std::lock_guard<std::mutex> lock(stPub.mutex);
    stPub.stRec = UPDATE_STATUS_REC_S{};
    stPub.llLastMs = -1;
    stPub.bFinished = false;
    stPub.eMode = MODE_OFF;
    UPDATE_STATUS_REC_S stFound;
    if (ReadOwnRecord(&stFound) && stFound.iPid == static_cast<int>(getppid()) && stFound.ePhase != UPDATE_PHASE_DONE &&
        stFound.ePhase != UPDATE_PHASE_FAILED) {
        // Started by an update in progress: its record goes on here.
        stPub.eMode = MODE_CONTINUE;
        stPub.stRec = stFound;
        return;
    }
    if (bOwnRun) {
        stPub.eMode = MODE_OWN;
    }
}

void UPDATE_StatusStop()
{
    PUBLISHER_S &stPub = Publisher();
    std::lock_guard<std::mutex> lock(stPub.mutex);
    stPub.eMode = MODE_OFF;
    stPub.stRec = UPDATE_STATUS_REC_S{};
    stPub.bFinished = false;
}

bool UPDATE_StatusContinues()
{
    PUBLISHER_S &stPub = Publisher();
    std::lock_guard<std::mutex> lock(stPub.mutex);
    return stPub.eMode == MODE_CONTINUE;
}

void UPDATE_StatusComponent(const char *pszName)
{
    PUBLISHER_S &stPub = Publisher();
    std::lock_guard<std::mutex> lock(stPub.mutex);
    stPub.stRec.strComponent = pszName != nullptr ? pszName : "";
}

void UPDATE_StatusPhase(UPDATE_PHASE_E ePhase, std::uint64_t ullTotal)
{
    PUBLISHER_S &stPub = Publisher();
    std::lock_guard<std::mutex> lock(stPub.mutex);
    stPub.stRec.ePhase = ePhase;
    stPub.stRec.ullDone = 0;
    stPub.stRec.ullTotal = ullTotal;
    Publish(stPub, true);
}

void UPDATE_StatusBytes(std::uint64_t ullDone, std::uint64_t ullTotal)
{
    PUBLISHER_S &stPub = Publisher();
    std::lock_guard<std::mutex> lock(stPub.mutex);
    UPDATE_STATUS_REC_S &stRec = stPub.stRec;
    const bool bNewTotal = ullTotal != 0 && ullTotal != stRec.ullTotal;
    if (bNewTotal) {
        stRec.ullTotal = ullTotal;
    }
    if (ullDone <= stRec.ullDone && !bNewTotal) {
        return;
    }
    stRec.ullDone = std::max(stRec.ullDone, ullDone);
    if (stRec.ullTotal != 0 && stRec.ullDone > stRec.ullTotal) {
        stRec.ullTotal = stRec.ullDone;
    }
    Publish(stPub, stRec.ullTotal != 0 && stRec.ullDone == stRec.ullTotal);
}

void UPDATE_StatusPercent(std::uint32_t uiPercent)
{
    PUBLISHER_S &stPub = Publisher();
    std::lock_guard<std::mutex> lock(stPub.mutex);
    if (uiPercent <= stPub.stRec.uiPercent) {
        return;
    }
    stPub.stRec.uiPercent = uiPercent;
    Publish(stPub, true);
}

void UPDATE_StatusRejoin()
{
    PUBLISHER_S &stPub = Publisher();
    std::lock_guard<std::mutex> lock(stPub.mutex);
    UPDATE_STATUS_REC_S stFound;
    if (stPub.eMode != MODE_OFF && ReadOwnRecord(&stFound) && stFound.iPid != static_cast<int>(getpid()) &&
        stFound.uiPercent > stPub.stRec.uiPercent && stFound.uiPercent <= 100) {
        stPub.stRec.uiPercent = stFound.uiPercent;
    }
}

void UPDATE_StatusClosing(const char *pszText)
{
    PUBLISHER_S &stPub = Publisher();
    std::lock_guard<std::mutex> lock(stPub.mutex);
    stPub.stRec.strClosing = pszText != nullptr ? pszText : "";
}

void UPDATE_StatusFinish(int iResult)
{
    PUBLISHER_S &stPub = Publisher();
    std::lock_guard<std::mutex> lock(stPub.mutex);
    if (stPub.eMode != MODE_OWN || stPub.bFinished) {
        return;
    }
    UPDATE_STATUS_REC_S &stRec = stPub.stRec;
    stRec.ePhase = iResult == 0 ? UPDATE_PHASE_DONE : UPDATE_PHASE_FAILED;
    stRec.strComponent.clear();
    stRec.ullDone = 0;
    stRec.ullTotal = 0;
    stRec.iResult = iResult;
    stRec.iExitStatus = UPDATE_ExitStatus(iResult);
    Publish(stPub, true);
    stPub.bFinished = true;
}

UPDATE_STATUS_REC_S UPDATE_StatusNow()
{
    PUBLISHER_S &stPub = Publisher();
    std::lock_guard<std::mutex> lock(stPub.mutex);
    return stPub.stRec;
}
