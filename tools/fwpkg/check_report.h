// What fwpkg check found, as one record, and its two forms: the text for people and the
// fwpkg-check/1 JSON document.
#pragma once

#include "extent.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// One component of a pass the recorder would write, or leave alone for want of its entry.
struct CHECK_COMP_S {
    std::string strComp;
    std::uint32_t ulEntry = 0;
    std::string strDevice;
    std::string strPartition;
    std::uint32_t ulPartSize = 0;
    bool bAbsent = false; // not in the package: left untouched; the fields below are unset
    std::uint32_t ulBytes = 0;
    double dFill = 0.0; // percent of the partition the component uses
    std::optional<std::uint32_t> flashOffset; // the chip offset, on NOR alone
    std::string strFileName; // the entry's own name
};

struct CHECK_PASS_S {
    std::string strName;
    std::string strSelection;
    std::optional<std::uint32_t> updaterEntry; // set when the package's own update program installs the pass
    std::vector<CHECK_COMP_S> vecComps;
    std::optional<std::uint32_t> oemBytes; // the OEM archive the recorder applies
    bool bLogo = false; // the archive's boot logo goes to flash_tool
    bool bEnvReseal = false;
};

// A partition of the layout no pass writes.
struct CHECK_UNTOUCHED_S {
    std::string strPartition;
    std::string strDevice; // empty when no device of the recorder is that partition
};

struct CHECK_KEY_S {
    std::string strName;
    std::string strPath;
    std::optional<std::string> fingerprint; // none: the file holds no usable key
};

enum CHECK_SIGNATURE_E {
    CHECK_SIG_NONE = 0,
    CHECK_SIG_DAMAGED,
    CHECK_SIG_VALID,
};

enum CHECK_VERDICT_E {
    CHECK_PASSED = 0,
    CHECK_REFUSED, // by the recorder's own checks
    CHECK_NO_BOARD, // the compatibility list names no board: no recorder takes it
};

struct CHECK_REPORT_S {
    std::string strPackage;
    int iFamily = 0;
    bool bNor = false;

    std::string strBoard;
    bool bBoardGiven = false; // else the package's first compatible name, or none
    std::optional<std::string> versionFile; // none: the version rule is left out
    bool bForce = false; // -force with a version file
    std::string strSelection;
    bool bRelaunch = false; // the package's own update program installs when the package carries one

    std::vector<CHECK_KEY_S> vecKeys;
    std::optional<std::string> keyDir;
    CHECK_SIGNATURE_E eSignature = CHECK_SIG_NONE;
    std::string strSignerFingerprint; // of a valid signature
    std::optional<CHECK_KEY_S> signerKey; // the given key that made it

    CHECK_VERDICT_E eVerdict = CHECK_REFUSED;
    int iStatus = 0;
    std::vector<std::string> vecMessages; // the recorder's own lines
    std::optional<std::string> reason; // what the recorder's lines leave out

    // The install plan of a package that passed.
    std::vector<CHECK_PASS_S> vecPasses;
    std::uint32_t ulEnvSize = 0;
    std::string strEnvDevice;
    std::string strEnvBakDevice;
    std::vector<CHECK_UNTOUCHED_S> vecUntouched;

    std::optional<FWPKG_EXTENT_S> extent; // none when the file could not be read for it
};

std::string FWPKG_CheckText(const CHECK_REPORT_S &st);
// The JSON document, one line without its newline.
std::string FWPKG_CheckJson(const CHECK_REPORT_S &st);
