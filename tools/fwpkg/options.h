// The tool's command lines: getopt_long over the words after the command.
#pragma once

#include <functional>
#include <getopt.h>
#include <string>
#include <string_view>
#include <vector>

constexpr int FWPKG_PARSE_GO = -1;

// Parses argv[1..argc-1] (argv[0] is the command's word): options in any order, as --opt VALUE
// or --opt=VALUE, pszShort the short options besides -h; --help and --version of every command
// print and end the parse. onOption gets each option by its long name ("--inner", also for
// its short form) with its value (null for a flag); false from it ends the parse as a bad
// command line. FWPKG_PARSE_GO with the operands in order, or the exit status to end with.
int FWPKG_ParseCommandLine(const char *pszCmd, int argc, char *argv[], const char *pszShort, const option *pstLong,
                           std::vector<std::string> *pvecOperands,
                           const std::function<bool(std::string_view, const char *)> &onOption);
