// One fault an internal check found, as one record: its result, what it concerns, and why.
#pragma once

#include "update_result.h"

#include <string>
#include <utility>

struct UPDATE_FAULT_S {
    int iCode = UPDATE_RET_OK;
    std::string strComponent; // the component as messages name it; empty where the check cannot know it
    std::string strDevice; // the device the check looked at; empty where none
    std::string strReason; // the reason as messages give it

    bool Failed() const
    {
        return iCode != UPDATE_RET_OK;
    }
};

// A general failure concerning pszDevice.
inline UPDATE_FAULT_S UPDATE_DeviceFault(const char *pszDevice, std::string strReason)
{
    return UPDATE_FAULT_S{UPDATE_RET_FAILED, "", pszDevice != nullptr ? pszDevice : "", std::move(strReason)};
}
