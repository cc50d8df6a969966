# The self-contained device executable on the ARM recorder, in the test command: a root without
# libcurl, mxml or OpenSSL, a full TFTP update and a full HTTP update through a stall. With the
# product's own pauses: it runs in the product's tree too.
nvr_add_device_test(NAME device.armhf_smoke
  SCRIPT ${CMAKE_CURRENT_LIST_DIR}/armhf_smoke.sh
  EMU_ARGS --env UPDATE_BIN=$<TARGET_FILE:update> --env FWPKG=$<TARGET_FILE:fwpkg>
  TIMEOUT 600 ARMHF_ONLY SMOKE REAL_CLOCK)
