#include "update_device.h"

#include <atomic>

namespace {

constinit const UPDATE_DEVICE_S g_stOwnDevice{};
// A pointer, not a copy, so that a reader never sees a record half replaced.
constinit std::atomic<const UPDATE_DEVICE_S *> g_pstDevice{&g_stOwnDevice};

} // namespace

const UPDATE_DEVICE_S &UPDATE_Device()
{
    return *g_pstDevice.load(std::memory_order_acquire);
}

UpdateDeviceGuard::UpdateDeviceGuard(const UPDATE_DEVICE_S &stDevice)
    : m_stDevice(stDevice), m_pstPrevious(g_pstDevice.exchange(&m_stDevice, std::memory_order_acq_rel))
{}

UpdateDeviceGuard::~UpdateDeviceGuard()
{
    g_pstDevice.store(m_pstPrevious, std::memory_order_release);
}
