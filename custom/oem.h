// The OEM resource package: unpacked to the directory oem of the run's private directory, each
// item applied on its own.
#pragma once

#include <string>

constexpr const char *UPDATE_OEM_DIR_NAME = "oem";
constexpr const char *UPDATE_OEM_LOGO = "bootlogo_non.gz";
constexpr const char *UPDATE_OEM_RES = "res.zip";
constexpr const char *UPDATE_OEM_RES_PACK = "res_compress.tar.gz";

// The directory the archive's items land in: oem in the run's private directory (no other user
// can have put anything there, as under /tmp/oem). Empty when there is no private directory.
std::string UPDATE_OemDir();

// Unpacks the archive and applies its items: the unpacker's non-zero result (or -1 for an
// archive refused before unpacking), otherwise 0 whatever the items' own results.
int UPDATE_LoadCustom(const char *pszZipPath);
// Moves the logo item of the OEM directory to /tmp and writes it to flash: 0 when absent, else the flash write's result.
int UPDATE_LoadLogoFile(const char *pszName);
// Packs the resource item of the OEM directory and writes the pack to flash: 0 when absent, else the flash write's result.
int UPDATE_LoadResFile(const char *pszName);

// 0 when every entry of the zip archive stays inside the directory it is unpacked into
// (relative, no "..", no symbolic links); -1 when one would not or the archive is unreadable.
int UPDATE_CheckZipEntries(const char *pszZipPath);
