# Flash faults under whole update runs in the emulated recorder: nandsim's fault options and
# writes the kernel refuses (a preloaded library). The whole table carries the label powercut;
# the page that fails to program and the block that fails its erase run in the test command.
add_library(refuse_shim MODULE ${CMAKE_CURRENT_LIST_DIR}/refuse_shim.cpp)
target_link_libraries(refuse_shim PRIVATE ${CMAKE_DL_LIBS})
set_target_properties(refuse_shim PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/device)

set(nvr_fault_env --env UPDATE_BIN=$<TARGET_FILE:update> --env FWPKG=$<TARGET_FILE:fwpkg>
    --env REFUSE_SHIM=$<TARGET_FILE:refuse_shim> --env FLASH_DRIVER=$<TARGET_FILE:flash_driver>)
nvr_add_device_test(NAME flash_faults SCRIPT ${CMAKE_CURRENT_LIST_DIR}/flash_faults.sh
  EMU_ARGS ${nvr_fault_env} TIMEOUT 2400 LABELS powercut)
nvr_add_device_test(NAME flash_faults_smoke SCRIPT ${CMAKE_CURRENT_LIST_DIR}/flash_faults.sh
  EMU_ARGS ${nvr_fault_env} --env "FAULT_ROWS=^(page.that.fails.to.program|block.that.fails.its.erase)$"
  TIMEOUT 900)
