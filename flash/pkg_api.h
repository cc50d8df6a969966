// What the flash steps need from the package subsystem.
#pragma once

#include <cstdint>

std::uint32_t UPDATE_Crc32(std::uint32_t ulCrc, const void *pBuf, std::uint32_t ulLen);
int UPDATE_GetUbootVersion(char *pszOut);
int UPDATE_IsGroupBBoard();
int UPDATE_IsGroupCBoard();
extern char g_szImgPubVersion[];
extern char g_szLocalInnerVersion[];
