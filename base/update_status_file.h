// The run's status for a user interface: /tmp/update_status.json, one JSON object replaced whole
// (a new file renamed over the name) whenever the run moves on. Beside the progress file, which
// keeps its own values; the percentage here is the progress file's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

constexpr const char *UPDATE_STATUS_FILE = "/tmp/update_status.json";
constexpr int UPDATE_STATUS_FORMAT = 1;
// Byte counts within a phase are published at most this often; a new phase, a new percentage,
// the end of a phase and the end of the run at once.
constexpr unsigned UPDATE_STATUS_INTERVAL_MS = 200;

enum UPDATE_PHASE_E {
    UPDATE_PHASE_NONE = 0,
    UPDATE_PHASE_FETCH,
    UPDATE_PHASE_COPY,
    UPDATE_PHASE_SIGNATURE,
    UPDATE_PHASE_CHECKSUM,
    UPDATE_PHASE_ERASE,
    UPDATE_PHASE_WRITE,
    UPDATE_PHASE_VERIFY,
    UPDATE_PHASE_HANDOVER,
    UPDATE_PHASE_DONE,
    UPDATE_PHASE_FAILED,
};

// The phase's name in the file ("fetch" ... "hand-over", "done", "failed"); "" for none.
const char *UPDATE_PhaseName(UPDATE_PHASE_E ePhase);

struct UPDATE_STATUS_REC_S {
    int iPid = 0; // the process that wrote the record
    UPDATE_PHASE_E ePhase = UPDATE_PHASE_NONE;
    std::string strComponent;
    std::uint64_t ullDone = 0; // bytes of the phase done
    std::uint64_t ullTotal = 0; // bytes of the phase; 0 while unknown
    std::uint32_t uiPercent = 0; // what the progress file shows
    // At the end of the run (phase done or failed) only:
    int iResult = 0;
    int iExitStatus = 0;
    std::string strClosing;
};

// The record as the file holds it: one line of JSON. Text is cut to printable ASCII.
std::string UPDATE_StatusJson(const UPDATE_STATUS_REC_S &stRec);
// Reads a record this program wrote; false for anything else.
bool UPDATE_StatusParse(std::string_view text, UPDATE_STATUS_REC_S *pstRec);

// This process publishes the run's status from now on. A process started by an update whose
// record is still in progress (the package's own program, the flash applets the writer runs)
// continues that record: its component and percentage, and it leaves the end of the run to that
// update. Otherwise an update run (bOwnRun) starts a record of its own and an applet publishes
// nothing. Until this is called nothing is published (tests, the package tool).
void UPDATE_StatusBegin(bool bOwnRun);
// Stops publishing and forgets the record (tests).
void UPDATE_StatusStop();
// Whether this process continues the record of the update that started it.
bool UPDATE_StatusContinues();

// The component the next phases work on ("" for none).
void UPDATE_StatusComponent(const char *pszName);
// A new phase of ullTotal bytes (0: not known), nothing done yet.
void UPDATE_StatusPhase(UPDATE_PHASE_E ePhase, std::uint64_t ullTotal);
// Bytes of the phase done so far, never less than before; ullTotal, when not 0, the phase's total
// as it is known now.
void UPDATE_StatusBytes(std::uint64_t ullDone, std::uint64_t ullTotal = 0);
// The progress file's new value; the record's percentage never goes back.
void UPDATE_StatusPercent(std::uint32_t uiPercent);
// After a program this process started (the package's own) has ended: its record's percentage,
// where higher, is this one's.
void UPDATE_StatusRejoin();
// The run's last words for the operator, published with the end of the run.
void UPDATE_StatusClosing(const char *pszText);
// The end of the run: done (iResult 0) or failed, its exit status and the closing text. A process
// that continues another's record leaves the end to that one.
void UPDATE_StatusFinish(int iResult);
// The record as this process last made it.
UPDATE_STATUS_REC_S UPDATE_StatusNow();
