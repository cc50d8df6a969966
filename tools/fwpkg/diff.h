// fwpkg diff: two packages side by side, item by item, for a release review.
#pragma once

// argv holds the words after "diff". The exit status: 0 the packages agree in every item,
// 1 they differ, 2 a bad command line or a file that cannot be read.
int FWPKG_Diff(int argc, char *argv[]);
