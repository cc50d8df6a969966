# Relocation, hand-over and package installation, in the emulated recorder.
add_executable(install_driver ${CMAKE_CURRENT_LIST_DIR}/install_driver.cpp)
target_link_libraries(install_driver PRIVATE updcore)
set_target_properties(install_driver PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)

foreach(what relocate direct handover)
  nvr_add_device_test(NAME install_${what} SCRIPT ${CMAKE_CURRENT_LIST_DIR}/install_${what}.sh
    EMU_ARGS --env NVR_BUILD_DIR=${CMAKE_BINARY_DIR} TIMEOUT 600)
endforeach()
# The host test of relocation runs the driver too.
if(TARGET test_relaunch)
  add_dependencies(test_relaunch install_driver)
endif()
