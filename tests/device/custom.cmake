# Customization data in the emulated recorder: the manufacturing information adapted from the
# board's own /proc/nvram and handed to loadtools, and one OEM archive applied end to end.
add_executable(custom_driver ${CMAKE_CURRENT_SOURCE_DIR}/device/custom_driver.cpp)
target_link_libraries(custom_driver PRIVATE updcore)

nvr_add_device_test(NAME custom_manuinfo
  SCRIPT ${CMAKE_CURRENT_SOURCE_DIR}/device/custom_manuinfo.sh
  EMU_ARGS --env CUSTOM_DRIVER=$<TARGET_FILE:custom_driver>
  TIMEOUT 300)
