# The update run end to end in the emulated recorder: two boots.
set(RUN_DEVICE_ENV --env UPDATE_BIN=$<TARGET_FILE:update> --env FWPKG=$<TARGET_FILE:fwpkg>)
nvr_add_device_test(NAME run_update
  SCRIPT ${CMAKE_CURRENT_SOURCE_DIR}/device/run_update.sh
  EMU_ARGS ${RUN_DEVICE_ENV}
  TIMEOUT 900 ARMHF)
nvr_add_device_test(NAME run_console
  SCRIPT ${CMAKE_CURRENT_SOURCE_DIR}/device/run_console.sh
  EMU_ARGS ${RUN_DEVICE_ENV}
  TIMEOUT 600 ARMHF)
nvr_add_device_test(NAME device.run_trust
  SCRIPT ${CMAKE_CURRENT_SOURCE_DIR}/device/run_trust.sh
  EMU_ARGS ${RUN_DEVICE_ENV}
  TIMEOUT 600)
# The closing line of failed runs: the quick cases in the test command, with the stalled
# download in the slow set.
nvr_add_device_test(NAME run_closing
  SCRIPT ${CMAKE_CURRENT_SOURCE_DIR}/device/run_closing.sh
  EMU_ARGS ${RUN_DEVICE_ENV} --env CLOSING_CASES=smoke
  TIMEOUT 600)
nvr_add_device_test(NAME run_closing_all
  SCRIPT ${CMAKE_CURRENT_SOURCE_DIR}/device/run_closing.sh
  EMU_ARGS ${RUN_DEVICE_ENV}
  TIMEOUT 900 LABELS slow)
# The status file for a user interface, read every 0.2 s during a 40 MiB update and a hand-over.
nvr_add_device_test(NAME run_status
  SCRIPT ${CMAKE_CURRENT_SOURCE_DIR}/device/run_status.sh
  EMU_ARGS ${RUN_DEVICE_ENV}
  TIMEOUT 900 ARMHF)
