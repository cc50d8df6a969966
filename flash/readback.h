// The read-back of a NAND write: what the boot loader will find where the image was written.
#pragma once

#include <cstdint>
#include <string>

// Reads the first ulLength bytes of the NAND device pszDevice with bad blocks skipped, as the
// boot loader reads a partition, and compares them with ulLength bytes of pszFile from
// ulFileOffset. A bit flip the ECC corrected counts as read right; a page it could not correct,
// a byte that differs or a device that ends before the image does not. UPDATE_RET_OK, or
// UPDATE_RET_FAILED with the reason in *pstrWhy.
[[nodiscard]] int FLASH_ReadBack(const char *pszDevice, const char *pszFile, std::uint32_t ulFileOffset,
                                 std::uint32_t ulLength, std::string *pstrWhy);
