# Package acquisition on the emulated recorder: a driver runs the fetch and download steps
# against real servers on the guest's loopback (the update course itself would reboot).
add_executable(acq_driver ${CMAKE_CURRENT_LIST_DIR}/acq_driver.cpp)
target_link_libraries(acq_driver PRIVATE updcore)
set_target_properties(acq_driver PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/device)

foreach(what fetch http)
  nvr_add_device_test(NAME acquire_${what}
    SCRIPT ${CMAKE_CURRENT_LIST_DIR}/acquire_${what}.sh
    EMU_ARGS --env ACQ_DRIVER=${CMAKE_BINARY_DIR}/tests/device/acq_driver --env UPDATE_CLOCK_MS_PER_S=100
    TIMEOUT 600 ARMHF)
endforeach()
