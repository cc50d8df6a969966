// May this package be installed on this device now? Compatibility list, version rule, model groups.
#pragma once

#include <cstddef>
#include <cstdint>

#include "packet.h"
#include "packet_types.h"

constexpr std::size_t UPDATE_COMPAT_MAX_NAMES = 64;
constexpr std::size_t UPDATE_COMPAT_NAME_LEN = 19;

// The package's public version and the device's internal version (each at most 128
// characters), set by UPDATE_CheckUpdateValid; empty until then.
extern char g_szImgPubVersion[PACKET_PUB_VERSION_MAX + 1];
extern char g_szLocalInnerVersion[PACKET_INNER_VERSION_MAX + 1];

// The versions the decision finds: the device's internal one, the package's public one.
struct UPDATE_DECISION_S {
    char szLocalInner[PACKET_INNER_VERSION_MAX + 1];
    char szImgPub[PACKET_PUB_VERSION_MAX + 1];
};

// 0 the update may go on, UPDATE_RET_NO_UPDATE the version file is unreadable or the package is
// not newer, UPDATE_RET_INCOMPATIBLE the board type is not in the compatibility list. Splits both
// texts in place (they are bounded by their areas' sizes); *puCrcNum receives the expected
// checksum when the head has one; each version goes to *pstVersions as soon as it is known.
[[nodiscard]] int UPDATE_DecideUpdate(std::uint16_t usForceFlag, char *pszHead, char *pszCompatList,
                                      std::uint32_t *puCrcNum, UPDATE_DECISION_S *pstVersions,
                                      std::size_t ulHeadSize = PACKET_HEAD_TEXT_SIZE,
                                      std::size_t ulListSize = PACKET_COMPAT_LIST_SIZE);

// The decision with its versions published in g_szLocalInnerVersion and g_szImgPubVersion.
[[nodiscard]] int UPDATE_CheckUpdateValid(std::uint16_t usForceFlag, char *pszHead, char *pszCompatList,
                                          std::uint32_t *puCrcNum, std::size_t ulHeadSize = PACKET_HEAD_TEXT_SIZE,
                                          std::size_t ulListSize = PACKET_COMPAT_LIST_SIZE);

// Puts the versions a decision found into g_szLocalInnerVersion and g_szImgPubVersion.
void UPDATE_PublishDecision(const UPDATE_DECISION_S &stVersions);

// 0 when one of the first 64 names of the '$'-separated list matches the board type on their
// first 19 characters, else UPDATE_RET_FAILED. The list is split in place.
[[nodiscard]] int UPDATE_CheckBoardCompat(char *pszCompatList, const char *pszBoardType,
                                          std::size_t ulListSize = PACKET_COMPAT_LIST_SIZE);

// 1 when the device's board type is in model group B (respectively C), else 0.
[[nodiscard]] int UPDATE_IsGroupBBoard();
[[nodiscard]] int UPDATE_IsGroupCBoard();

// The file system of the configuration partition: "jffs2" on boards of model group B or C,
// else "yaffs2".
const char *UPDATE_ConfigFsType();
