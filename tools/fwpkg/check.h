// fwpkg check: the recorder's own checks of a package and its install plan, run on the host
// for a board family.
#pragma once

// argv holds the words after "check". The exit status: 0 the recorder would install the
// package, the recorder's own status where it would refuse it, 2 for a bad command line.
int FWPKG_Check(int argc, char *argv[]);
