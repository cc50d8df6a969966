# Relocation, hand-over and package installation, in the emulated recorder.
add_executable(install_driver ${CMAKE_CURRENT_LIST_DIR}/install_driver.cpp)
target_link_libraries(install_driver PRIVATE upd_update)
set_target_properties(install_driver PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)

foreach(what relocate direct handover)
  nvr_add_device_test(NAME install_${what} SCRIPT ${CMAKE_CURRENT_LIST_DIR}/install_${what}.sh
    EMU_ARGS --env NVR_BUILD_DIR=${CMAKE_BINARY_DIR} TIMEOUT 600 ARMHF)
endforeach()

# Runs refused before anything is written, and the install plan carried out: whole update runs
# and the installation driver on the NOR chip.
nvr_add_device_test(NAME install_plan SCRIPT ${CMAKE_CURRENT_LIST_DIR}/install_plan.sh
  EMU_ARGS --env NVR_BUILD_DIR=${CMAKE_BINARY_DIR} --env UPDATE_BIN=$<TARGET_FILE:update>
           --env FWPKG=$<TARGET_FILE:fwpkg>
  TIMEOUT 1800)

# Settings reset, a slow FTP link, unused entries: one boot (about a minute), in the test command.
nvr_add_device_test(NAME install_courses SCRIPT ${CMAKE_CURRENT_LIST_DIR}/install_courses.sh
  EMU_ARGS --env UPDATE_BIN=$<TARGET_FILE:update> --env FWPKG=$<TARGET_FILE:fwpkg>
  TIMEOUT 900 ARMHF)

# The host test of relocation runs the driver too.
if(TARGET test_handover)
  add_dependencies(test_handover install_driver)
endif()
