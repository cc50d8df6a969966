# The fault campaign in the emulated recorder: one boot, many cases, a table at the end.
# It runs on its own (ctest -L campaign): on a small or busy machine it takes a quarter of an hour.
nvr_add_device_test(NAME fault_campaign
  SCRIPT ${CMAKE_CURRENT_LIST_DIR}/fault_campaign.sh
  EMU_ARGS --env UPDATE_BIN=$<TARGET_FILE:update> --env FWPKG=$<TARGET_FILE:fwpkg>
  TIMEOUT 1800 LABELS campaign)
