# Package tests inside the emulated recorder: identity, version report, decision, RAM file systems.
add_executable(package_probe ${CMAKE_CURRENT_LIST_DIR}/package_probe.cpp)
target_link_libraries(package_probe PRIVATE upd_package)
set_target_properties(package_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/device)

nvr_add_device_test(NAME package_version
  SCRIPT ${CMAKE_CURRENT_LIST_DIR}/package_version.sh
  EMU_ARGS --env PACKAGE_PROBE=${CMAKE_BINARY_DIR}/tests/device/package_probe
           --env FWPKG=${CMAKE_BINARY_DIR}/bin/fwpkg
  TIMEOUT 600 ARMHF)
