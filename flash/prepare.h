// Flash preparation around the partition writes; every step is best effort.
#pragma once

struct FLASH_LAYOUT_S;

// Devices listed in /proc/mtd (0 when it cannot be read).
[[nodiscard]] int FLASH_CountMtd();
// Stops the JFFS2 garbage collector thread of every MTD device.
void FLASH_KillJffs2Gc();
// Remounts the configuration file system (of type pszFsType) read-only before its partition
// is erased.
void FLASH_RemountConfigRo(const char *pszFsType);
// Unlocks the whole chip when the layout is NOR.
void FLASH_UnlockChip(const FLASH_LAYOUT_S *pstLayout);
