# Package signatures and the download limit, in the emulated recorder.
add_executable(swap_tool ${CMAKE_CURRENT_LIST_DIR}/swap_tool.cpp)
target_link_libraries(swap_tool PRIVATE upd_base)
set_target_properties(swap_tool PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/device)
set(TRUST_DEVICE_ENV --env UPDATE_BIN=$<TARGET_FILE:update> --env FWPKG=$<TARGET_FILE:fwpkg>)
nvr_add_device_test(NAME trust_signature
  SCRIPT ${CMAKE_CURRENT_LIST_DIR}/trust_signature.sh
  EMU_ARGS ${TRUST_DEVICE_ENV}
  TIMEOUT 900 ARMHF)
nvr_add_device_test(NAME trust_download
  SCRIPT ${CMAKE_CURRENT_LIST_DIR}/trust_download.sh
  EMU_ARGS ${TRUST_DEVICE_ENV}
  TIMEOUT 600 ARMHF)
# Another user swaps the package in a directory of theirs between the checks and the writes.
nvr_add_device_test(NAME trust_swap
  SCRIPT ${CMAKE_CURRENT_LIST_DIR}/trust_swap.sh
  EMU_ARGS ${TRUST_DEVICE_ENV} --env SWAP_TOOL=$<TARGET_FILE:swap_tool>
  TIMEOUT 900 ARMHF)
# Another user of the recorder against /tmp/reboot, the files handed to flash_tool, the key
# directory, -debug, planted trees, the instance count and the URL's password: one case of each in
# the test command, all of them under the slow label and in the ARM tier.
nvr_add_device_test(NAME trust_tmp
  SCRIPT ${CMAKE_CURRENT_LIST_DIR}/trust_tmp.sh
  EMU_ARGS ${TRUST_DEVICE_ENV} --env TMP_CASES=smoke
  TIMEOUT 600)
nvr_add_device_test(NAME trust_tmp_all
  SCRIPT ${CMAKE_CURRENT_LIST_DIR}/trust_tmp.sh
  EMU_ARGS ${TRUST_DEVICE_ENV}
  TIMEOUT 900 ARMHF LABELS slow)
