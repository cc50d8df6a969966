// Small firmware packages for the installation tests, written byte by byte.
#pragma once

#include "package/crc.h"
#include "package/packet.h"
#include "test_env.h"
#include "unique_fd.h"
#include "workdir.h"
#include "install/job.h"
#include "install/plan.h"
#include "flash/layout.h"
#include "package/decision.h"
#include "package/version.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace installtest {

// The layout the installation tests work on, set where a test picks its family; the jobs below
// carry it.
inline const FLASH_LAYOUT_S *g_pstLayout = nullptr;

// Entry indexes of the family-8 layout.
constexpr std::uint32_t IDX_UBOOT = 0, IDX_KERNEL = 3, IDX_PROGRAM = 4, IDX_ACTIVEX = 5, IDX_UPDATER = 8, IDX_OEM = 10;

struct Package {
    std::string strPath;
    std::map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> mapRegion; // index -> offset, length
};

// Writes a package with the given sub-images; bGoodCrc false puts a wrong checksum in the head.
inline Package MakePackage(const std::string &strPath, const std::map<std::uint32_t, std::string> &mapImages,
                           std::uint32_t ulCount, bool bGoodCrc = true)
{
    Package stPkg{strPath, {}};
    std::string strPayload;
    std::vector<unsigned char> vecHead(PACKET_PAYLOAD_OFFSET, 0);
    PACKET_PutLe32(&vecHead[PACKET_COUNT_OFFSET], ulCount);
    for (const auto &[ulIndex, strData] : mapImages) {
        SUB_IMAGE_S stEntry{};
        std::snprintf(stEntry.FileName, sizeof(stEntry.FileName), "image%u.bin", static_cast<unsigned>(ulIndex));
        stEntry.FileLength = static_cast<std::uint32_t>(strData.size());
        stEntry.FileOffset = static_cast<std::uint32_t>(PACKET_PAYLOAD_OFFSET + strPayload.size());
        PACKET_EncodeEntry(stEntry, &vecHead[PACKET_DIR_OFFSET + ulIndex * PACKET_ENTRY_SIZE]);
        stPkg.mapRegion[ulIndex] = {stEntry.FileOffset, stEntry.FileLength};
        strPayload += strData;
    }
    std::uint32_t ulCrc = PACKET_CrcUpdate(strPayload.data(), strPayload.size(), 0xFFFFFFFFu);
    std::string strHead = "V1$x$V2$" + std::to_string(bGoodCrc ? ulCrc : ulCrc ^ 1u);
    std::copy(strHead.begin(), strHead.end(), vecHead.begin());
    testenv::WriteFile(strPath, std::string(vecHead.begin(), vecHead.end()) + strPayload);
    return stPkg;
}

// The installation job of a request for a package: its directory read from the file, its
// checksum taken from the head, the run's scratch directory at hand.
struct Job {
    UPDATE_PARAM_S stParam{};
    UniqueMalloc<SUB_IMAGE_S> pstDir;
    std::string strBin;
    UPDATE_JOB_S stJob{};

    Job(const Package &stPkg, std::uint16_t usType, std::uint16_t usForce = 0) : strBin(stPkg.strPath)
    {
        stParam.usUpdateType = usType;
        stParam.usForceFlag = usForce;
        std::uint32_t ulCount = 0;
        pstDir.reset(PACKET_ReadDirectory(strBin.c_str(), &ulCount));
        stJob.pstParam = &stParam;
        stJob.pstLayout = g_pstLayout;
        stJob.pszBinFile = strBin.data();
        stJob.pstFileStruct = pstDir.get();
        stJob.ulSubImageCount = ulCount;
        stJob.pfnWorkDir = UPDATE_WorkDir;
        std::string strHead = testenv::ReadFile(strBin).substr(0, PACKET_HEAD_TEXT_SIZE);
        stJob.ulHeadCrc = PACKET_CrcSumValue(strHead.c_str() + strHead.rfind('$') + 1);
        // What the decision would have found: the versions the test has published, the device's
        // u-boot revision.
        UPDATE_CopyField(stJob.stFacts.stVersions.szLocalInner, g_szLocalInnerVersion);
        UPDATE_CopyField(stJob.stFacts.stVersions.szImgPub, g_szImgPubVersion);
        UPDATE_GetUbootVersion(stJob.stFacts.szUbootRev, sizeof(stJob.stFacts.szUbootRev));
    }
};

// Changes one directory entry of a package file in place (the checksum covers the payload only).
template <typename F>
void PatchEntry(const std::string &strPath, std::uint32_t ulIndex, F &&fnChange)
{
    std::string strFile = testenv::ReadFile(strPath);
    auto *pucEntry = reinterpret_cast<unsigned char *>(&strFile[PACKET_DIR_OFFSET + ulIndex * PACKET_ENTRY_SIZE]);
    SUB_IMAGE_S stEntry{};
    PACKET_DecodeEntry(pucEntry, &stEntry);
    fnChange(stEntry);
    PACKET_EncodeEntry(stEntry, pucEntry);
    testenv::WriteFile(strPath, strFile);
}

} // namespace installtest
