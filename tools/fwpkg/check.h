// fwpkg check: the recorder's own checks of a package and its install plan, run on the host
// for a board family.
#pragma once

// argv holds the words after "check". The exit status: 0 the recorder would install the
// package, the recorder's own status where it would refuse it, 2 for a bad command line.
int FWPKG_Check(int argc, char *argv[]);

#include "package/signature.h"

#include <string>
#include <vector>

// A key the tool is told to trust: from --pubkey, or a file of a --key-dir.
struct FWPKG_KEY_S {
    std::string strName; // as the recorder names it: the file's name
    std::string strPath;
    bool bUsable = false; // a key directory's file without a usable key trusts nothing
    PACKET_PUBKEY aucKey{};
};

// The keys of the --pubkey files (each must hold an Ed25519 public key) and of the key
// directory (every regular file, as the recorder reads it). false and the reason otherwise.
bool FWPKG_LoadKeys(const std::vector<std::string> &vecPubKeys, const char *pszKeyDir,
                    std::vector<FWPKG_KEY_S> *pvecKeys, std::string *pstrWhy);
