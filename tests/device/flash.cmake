# Flash storage in the emulated recorder: the applets, the partition writer with preparation
# and the boot environment, and direct image loading.
add_executable(flash_driver ${CMAKE_CURRENT_LIST_DIR}/flash_driver.cpp)
target_link_libraries(flash_driver PRIVATE upd_update upd_config)
set_target_properties(flash_driver PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/device)

nvr_add_device_test(NAME flash_applets SCRIPT ${CMAKE_CURRENT_LIST_DIR}/flash_applets.sh TIMEOUT 900 ARMHF)
nvr_add_device_test(NAME flash_writer SCRIPT ${CMAKE_CURRENT_LIST_DIR}/flash_writer.sh
  EMU_ARGS --env FLASH_DRIVER=$<TARGET_FILE:flash_driver> TIMEOUT 900 ARMHF)
nvr_add_device_test(NAME flash_direct SCRIPT ${CMAKE_CURRENT_LIST_DIR}/flash_direct.sh
  EMU_ARGS --env FLASH_DRIVER=$<TARGET_FILE:flash_driver> TIMEOUT 900 ARMHF)

# Power cuts in the boot environment re-seal: a preloaded library resets the recorder at chosen
# erases and writes; the host boots it once per point and once more to read the copies back.
add_library(power_cut_shim MODULE ${CMAKE_CURRENT_LIST_DIR}/power_cut_shim.cpp)
target_link_libraries(power_cut_shim PRIVATE ${CMAKE_DL_LIBS})
set_target_properties(power_cut_shim PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/device)
nvr_add_device_test(NAME flash_power_cut HOST SCRIPT ${CMAKE_CURRENT_LIST_DIR}/flash_power_cut.sh TIMEOUT 1200)
