# Package acquisition on the emulated recorder: a driver runs the fetch and download steps
# against real servers on the guest's loopback (the update course itself would reboot).
add_executable(acq_driver ${CMAKE_CURRENT_LIST_DIR}/acq_driver.cpp)
target_link_libraries(acq_driver PRIVATE updcore)

nvr_add_device_test(NAME acquire_fetch SCRIPT ${CMAKE_CURRENT_LIST_DIR}/acquire_fetch.sh
  EMU_ARGS --env ACQ_DRIVER=$<TARGET_FILE:acq_driver> --env UPDATE_CLOCK_MS_PER_S=100
  TIMEOUT 600)
nvr_add_device_test(NAME acquire_http SCRIPT ${CMAKE_CURRENT_LIST_DIR}/acquire_http.sh
  EMU_ARGS --env ACQ_DRIVER=$<TARGET_FILE:acq_driver> --env UPDATE_CLOCK_MS_PER_S=100
  TIMEOUT 600)
