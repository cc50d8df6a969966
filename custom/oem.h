// The OEM resource package: unpacked beside the archive (in the run's private directory), each
// item applied on its own.
#pragma once

// The directory of the archive's items, beside the archive.
constexpr const char *UPDATE_OEM_DIR_NAME = "oem";
constexpr const char *UPDATE_OEM_LOGO = "bootlogo_non.gz";
constexpr const char *UPDATE_OEM_RES = "res.zip";
constexpr const char *UPDATE_OEM_RES_PACK = "res_compress.tar.gz";

// Unpacks the archive into its own directory, whose oem directory then holds the items, and
// applies them: the unpacker's non-zero result (or UPDATE_RET_FAILED for an archive refused before
// unpacking), otherwise 0 whatever the items' own results. The archive is to lie in a directory
// no other user can write (the run's private one), so that nobody else can put items there.
[[nodiscard]] int UPDATE_LoadCustom(const char *pszZipPath);
// Copies the logo item of pszOemDir into a new file of its name in /tmp and writes that to flash:
// 0 when absent, UPDATE_RET_FAILED when the file cannot be made there, else the flash write's result.
[[nodiscard]] int UPDATE_LoadLogoFile(const char *pszName, const char *pszOemDir);
// Packs the resource item of pszOemDir into a new file in /tmp and writes the pack to flash: 0
// when absent, UPDATE_RET_FAILED when the pack file cannot be made there, else the flash write's result.
[[nodiscard]] int UPDATE_LoadResFile(const char *pszName, const char *pszOemDir);

// 0 when every entry of the zip archive stays inside the directory it is unpacked into
// (relative, no "..", no symbolic links); UPDATE_RET_FAILED when one would not or the archive is unreadable.
[[nodiscard]] int UPDATE_CheckZipEntries(const char *pszZipPath);
