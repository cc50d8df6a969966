// The firmware package head and its directory entry.
#pragma once

#include <cstdint>

constexpr const char *PACKET_FILE_NAME = "Program.bin";
constexpr const char *PACKET_TMP_PATH = "/tmp/Program.bin";

constexpr std::uint32_t PACKET_HEAD_TEXT_SIZE = 256; // szHead
constexpr std::uint32_t PACKET_COMPAT_LIST_SIZE = 1792; // szCompatList
constexpr std::uint32_t PACKET_COUNT_OFFSET = 0x800; // ulSubImageCount
constexpr std::uint32_t PACKET_DIR_OFFSET = 0x804; // astSubImage
constexpr std::uint32_t PACKET_PAYLOAD_OFFSET = 0x1000; // checksummed payload
constexpr std::uint32_t PACKET_ENTRY_SIZE = 144;
constexpr std::uint32_t PACKET_SIG_BLOCK_SIZE = 128; // signature block after the payload
constexpr std::uint32_t PACKET_MAX_ENTRIES = (PACKET_PAYLOAD_OFFSET - PACKET_DIR_OFFSET) / PACKET_ENTRY_SIZE; // 14

// One directory entry; 144 bytes in the file, little-endian integers.
struct SUB_IMAGE_S {
    char FileName[128];
    std::uint32_t FileLength;
    std::uint32_t FileOffset;
    std::uint32_t FlashOffset;
    std::uint32_t ulReserved;
};
static_assert(sizeof(SUB_IMAGE_S) == PACKET_ENTRY_SIZE, "directory entry is 144 bytes");

// The head part of the package file up to the directory.
struct PACKET_HEAD_S {
    char szHead[PACKET_HEAD_TEXT_SIZE];
    char szCompatList[PACKET_COMPAT_LIST_SIZE];
    std::uint32_t ulSubImageCount;
};
