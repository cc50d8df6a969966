// The run's fault record and its writes, for the closing line of a failed run.
#include "update_fault.h"

#include <mutex>

namespace {

std::mutex g_faultMutex;
bool g_bNoted = false;
UPDATE_FAULT_S g_stFault;
std::vector<UPDATE_PART_WRITE_S> g_vecWrites;

UPDATE_PART_WRITE_S *FindWrite(const std::string &strDevice)
{
    for (auto &stWrite : g_vecWrites) {
        if (stWrite.strDevice == strDevice) {
            return &stWrite;
        }
    }
    return nullptr;
}

} // namespace

void UPDATE_NoteFault(const UPDATE_FAULT_S &stFault)
{
    std::lock_guard<std::mutex> guard(g_faultMutex);
    if (!g_bNoted) {
        g_stFault = stFault;
        g_bNoted = true;
    }
}

void UPDATE_ReplaceFault(const UPDATE_FAULT_S &stFault)
{
    std::lock_guard<std::mutex> guard(g_faultMutex);
    g_stFault = stFault;
    g_bNoted = true;
}

UPDATE_FAULT_S UPDATE_RunFault()
{
    std::lock_guard<std::mutex> guard(g_faultMutex);
    return g_bNoted ? g_stFault : UPDATE_FAULT_S{};
}

void UPDATE_NotePlannedWrite(const std::string &strComponent, const std::string &strDevice)
{
    std::lock_guard<std::mutex> guard(g_faultMutex);
    if (FindWrite(strDevice) == nullptr) {
        g_vecWrites.push_back(UPDATE_PART_WRITE_S{strComponent, strDevice, false, false});
    }
}

void UPDATE_NoteWriteStarted(const std::string &strDevice)
{
    std::lock_guard<std::mutex> guard(g_faultMutex);
    if (UPDATE_PART_WRITE_S *pstWrite = FindWrite(strDevice)) {
        pstWrite->bStarted = true;
    } else {
        g_vecWrites.push_back(UPDATE_PART_WRITE_S{"", strDevice, true, false});
    }
}

void UPDATE_NoteWriteDone(const std::string &strDevice)
{
    std::lock_guard<std::mutex> guard(g_faultMutex);
    if (UPDATE_PART_WRITE_S *pstWrite = FindWrite(strDevice)) {
        pstWrite->bStarted = true;
        pstWrite->bDone = true;
    }
}

std::vector<UPDATE_PART_WRITE_S> UPDATE_RunWrites()
{
    std::lock_guard<std::mutex> guard(g_faultMutex);
    return g_vecWrites;
}

void UPDATE_ClearRunRecord()
{
    std::lock_guard<std::mutex> guard(g_faultMutex);
    g_bNoted = false;
    g_stFault = UPDATE_FAULT_S{};
    g_vecWrites.clear();
}
