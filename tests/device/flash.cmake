# Flash storage in the emulated recorder: the applets, the partition writer with preparation
# and the boot environment, and direct image loading.
add_executable(flash_driver ${CMAKE_CURRENT_LIST_DIR}/flash_driver.cpp)
target_link_libraries(flash_driver PRIVATE updcore)
set_target_properties(flash_driver PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/device)

nvr_add_device_test(NAME flash_applets SCRIPT ${CMAKE_CURRENT_LIST_DIR}/flash_applets.sh TIMEOUT 900)
nvr_add_device_test(NAME flash_writer SCRIPT ${CMAKE_CURRENT_LIST_DIR}/flash_writer.sh
  EMU_ARGS --env FLASH_DRIVER=$<TARGET_FILE:flash_driver> TIMEOUT 900)
nvr_add_device_test(NAME flash_direct SCRIPT ${CMAKE_CURRENT_LIST_DIR}/flash_direct.sh
  EMU_ARGS --env FLASH_DRIVER=$<TARGET_FILE:flash_driver> TIMEOUT 900)
