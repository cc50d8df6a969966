// A flash layout of two small partitions, active while the object lives: it sets the download
// limit to their sizes plus the package head area and a signature block.
#pragma once

#include "flash_layout.h"
#include "package/signature.h"
#include "packet_types.h"

#include <cstdint>

class SmallLayout {
public:
    explicit SmallLayout(std::uint32_t ulKernel, std::uint32_t ulProgram = 0x1000) : m_pstSaved(g_pstFlashLayout)
    {
        m_astPart[FLASH_ROW_CHIP] = {"chip", 0, 0x8000000, 0x20000, 1}; // the whole chip does not count
        m_astPart[FLASH_ROW_KERNEL] = {"kernel", 0, ulKernel, 0x20000, 1};
        m_astPart[FLASH_ROW_PROGRAM] = {"program", 0, ulProgram, 0x20000, 1};
        m_stLayout.ulFlashType = FLASH_TYPE_NAND;
        m_stLayout.pstPart = m_astPart;
        g_pstFlashLayout = &m_stLayout;
    }
    ~SmallLayout() { g_pstFlashLayout = m_pstSaved; }
    SmallLayout(const SmallLayout &) = delete;
    SmallLayout &operator=(const SmallLayout &) = delete;

    std::uint64_t Limit() const
    {
        return std::uint64_t{m_astPart[FLASH_ROW_KERNEL].ulSize} + m_astPart[FLASH_ROW_PROGRAM].ulSize +
               PACKET_PAYLOAD_OFFSET + PACKET_SIG_BLOCK_SIZE;
    }

private:
    FLASH_LAYOUT_S *m_pstSaved;
    FLASH_PART_S m_astPart[FLASH_PART_ROWS] = {};
    FLASH_LAYOUT_S m_stLayout = {};
};
