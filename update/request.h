// The update request, owned by one handle from the entry to the end of the run.
#pragma once

#include "update_types.h"

#include <memory>
#include <new>

using UPDATE_PARAM_PTR = std::unique_ptr<UPDATE_PARAM_S>;

// A zeroed request, or an empty handle when memory is short.
inline UPDATE_PARAM_PTR UPDATE_NewParam()
{
    return UPDATE_PARAM_PTR(new (std::nothrow) UPDATE_PARAM_S{});
}
