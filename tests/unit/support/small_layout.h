// The download limit of a device whose partitions hold ulKernel and ulProgram bytes, while the
// object lives: their sizes plus the package head area and a signature block, as the run sets
// it from the active layout at start.
#pragma once

#include "download_limit.h"
#include "packet_types.h"

#include <cstdint>

class SmallLayout {
public:
    explicit SmallLayout(std::uint32_t ulKernel, std::uint32_t ulProgram = 0x1000)
        : m_ullLimit(std::uint64_t{ulKernel} + ulProgram + PACKET_PAYLOAD_OFFSET + PACKET_SIG_BLOCK_SIZE)
    {
        UPDATE_SetPackageBound(m_ullLimit);
    }
    ~SmallLayout()
    {
        UPDATE_SetPackageBound(0);
    }
    SmallLayout(const SmallLayout &) = delete;
    SmallLayout &operator=(const SmallLayout &) = delete;

    std::uint64_t Limit() const
    {
        return m_ullLimit;
    }

private:
    std::uint64_t m_ullLimit;
};
