# Package acquisition on the emulated recorder: a driver runs the fetch and download steps
# against real servers on the guest's loopback (the update course itself would reboot).
add_executable(acq_driver ${CMAKE_CURRENT_LIST_DIR}/acq_driver.cpp)
target_link_libraries(acq_driver PRIVATE upd_acquire)
set_target_properties(acq_driver PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/device)

foreach(what fetch http)
  nvr_add_device_test(NAME acquire_${what}
    SCRIPT ${CMAKE_CURRENT_LIST_DIR}/acquire_${what}.sh
    EMU_ARGS --env ACQ_DRIVER=${CMAKE_BINARY_DIR}/tests/device/acq_driver --env UPDATE_CLOCK_MS_PER_S=100
    TIMEOUT 600 ARMHF)
endforeach()

# Whole updates by HTTP with stalls, replaced files and servers that do not continue a file.
# Each stall costs about 40 s: the test command takes one case of each kind; the others and the
# slow-link case (a 2 MiB package at 16 KB/s, about four minutes) have the label slow: ctest -L slow.
set(RESUME_DEVICE_ENV --env UPDATE_BIN=$<TARGET_FILE:update> --env FWPKG=$<TARGET_FILE:fwpkg>)
nvr_add_device_test(NAME acquire_resume
  SCRIPT ${CMAKE_CURRENT_LIST_DIR}/acquire_resume.sh
  EMU_ARGS ${RESUME_DEVICE_ENV} --env RESUME_CASES=smoke
  TIMEOUT 1200 ARMHF)
nvr_add_device_test(NAME acquire_resume_rest
  SCRIPT ${CMAKE_CURRENT_LIST_DIR}/acquire_resume.sh
  EMU_ARGS ${RESUME_DEVICE_ENV} --env RESUME_CASES=rest
  TIMEOUT 1200 LABELS slow)
nvr_add_device_test(NAME acquire_resume_slow
  SCRIPT ${CMAKE_CURRENT_LIST_DIR}/acquire_resume.sh
  EMU_ARGS ${RESUME_DEVICE_ENV} --env RESUME_CASES=slow
  TIMEOUT 900 LABELS slow)
# The edge of the resume's checks: a 206 one byte late (one stall).
nvr_add_device_test(NAME acquire_resume_edge
  SCRIPT ${CMAKE_CURRENT_LIST_DIR}/acquire_resume.sh
  EMU_ARGS ${RESUME_DEVICE_ENV} --env RESUME_CASES=edge
  TIMEOUT 900 LABELS slow ARMHF)
