// What the flash steps need from the package subsystem.
#pragma once

#if __has_include("package/decision.h")
#include "package/crc.h"
#include "package/decision.h"
#include "package/version.h"
#else
// Until the package subsystem is in this tree (flash/pkg_pending.cpp stands in for it).
#include <cstddef>
#include <cstdint>
std::uint32_t UPDATE_Crc32(std::uint32_t ulCrc, const void *pBuf, std::size_t ulLen);
int UPDATE_GetUbootVersion(char *pszOut, std::size_t ulSize = 128);
int UPDATE_IsGroupBBoard();
int UPDATE_IsGroupCBoard();
extern char g_szImgPubVersion[129];
extern char g_szLocalInnerVersion[129];
#define FLASH_PKG_PENDING 1
#endif
