# Customization data in the emulated recorder: the manufacturing information adapted from the
# board's own /proc/nvram and handed to loadtools, one OEM archive applied end to end, and the
# language setting of the board's capability file.
add_executable(custom_probe ${CMAKE_CURRENT_LIST_DIR}/custom_probe.cpp)
target_link_libraries(custom_probe PRIVATE upd_custom)
set_target_properties(custom_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/device)

# The board's parameters: serial number and MAC address (and a second MAC after the first).
set(CUSTOM_NVRAM ${CMAKE_BINARY_DIR}/tests/device/custom_nvram.txt)
file(WRITE ${CUSTOM_NVRAM}
  "HW_VERSION:2\nDEVICE_SERIAL_NUMBER:SN-DEV-0001\nMAC_ADDRESS:00:18:ae:aa:bb:cc\nMAC_ADDRESS_2:00:18:ae:aa:bb:cd\n")

nvr_add_device_test(NAME custom_manuinfo
  SCRIPT ${CMAKE_CURRENT_LIST_DIR}/custom_manuinfo.sh
  EMU_ARGS --nvram ${CUSTOM_NVRAM} --env CUSTOM_PROBE=${CMAKE_BINARY_DIR}/tests/device/custom_probe
  TIMEOUT 900 ARMHF)
