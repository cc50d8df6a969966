// Packages for the package tests, built with the fwpkg tool.
#pragma once

#include "test_env.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace pkgtest {

inline std::string FwpkgPath()
{
    std::string strUpdate = UPDATE_TEST_BIN;
    return strUpdate.substr(0, strUpdate.rfind('/') + 1) + "fwpkg";
}

// Runs fwpkg with args; exit status, output (stdout and stderr) in *pstrOut.
inline int Fwpkg(std::vector<std::string> args, std::string *pstrOut = nullptr)
{
    args.insert(args.begin(), FwpkgPath());
    return testenv::RunProgram(args, pstrOut);
}

// Makes the key pair DIR/NAME.key and DIR/NAME.pub with fwpkg keygen.
inline void MakeKeyPair(const std::string &strDir, const std::string &strName)
{
    std::string strOut;
    ASSERT_EQ(Fwpkg({"keygen", "--key", strDir + "/" + strName + ".key", "--pubkey", strDir + "/" + strName + ".pub"},
                    &strOut),
              0)
        << strOut;
}

// Bytes that differ from entry to entry and from position to position.
inline std::string Pattern(std::size_t ulLen, unsigned uSeed)
{
    std::string str(ulLen, '\0');
    unsigned uState = uSeed * 2654435761u + 1;
    for (auto &c : str) {
        uState = uState * 1103515245u + 12345u;
        c = static_cast<char>(uState >> 16);
    }
    return str;
}

} // namespace pkgtest
