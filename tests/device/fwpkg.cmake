# fwpkg check against the recorder's own -check on a table of packages, in one boot.
nvr_add_device_test(NAME fwpkg_check SCRIPT ${CMAKE_CURRENT_LIST_DIR}/fwpkg_check.sh
  EMU_ARGS --env UPDATE_BIN=$<TARGET_FILE:update> --env FWPKG=$<TARGET_FILE:fwpkg>
  TIMEOUT 900)
# The worked example of tools/fwpkg/README.md to its end: the package installed on the emulated
# recorder by the README's own command (a host script; one boot).
nvr_add_device_test(NAME fwpkg_readme HOST SCRIPT ${CMAKE_CURRENT_LIST_DIR}/fwpkg_readme.sh TIMEOUT 900)
