# The static device executable on the ARM recorder, in the test command: in a root without a C
# library and under the Linux 3.0 system-call floor, the version report, a full TFTP update, a
# full HTTP update through a stall, -nimbus by host name, a -debug load and the flash applets.
# With the product's own pauses: it runs in the product's tree too.
nvr_add_device_test(NAME device.armhf_smoke
  SCRIPT ${CMAKE_CURRENT_LIST_DIR}/armhf_smoke.sh
  EMU_ARGS --env UPDATE_BIN=$<TARGET_FILE:update> --env FWPKG=$<TARGET_FILE:fwpkg>
  TIMEOUT 1200 ARMHF_ONLY SMOKE REAL_CLOCK)
