# The fault campaign in the emulated recorder: one boot.
nvr_add_device_test(NAME device.fault_campaign
  SCRIPT ${CMAKE_CURRENT_SOURCE_DIR}/device/fault_campaign.sh
  EMU_ARGS --env UPDATE_BIN=$<TARGET_FILE:update> --env FWPKG=$<TARGET_FILE:fwpkg>
  TIMEOUT 900)
