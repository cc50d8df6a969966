# The static device executable on the ARM recorder, in the test command: in a root without a C
# library and under the Linux 3.0 system-call floor, the version report, a full TFTP update, a
# full HTTP update through a stall, -nimbus by host name, https against the recorder's CA store,
# a -debug load and the flash applets. With the product's own pauses: it runs in the product's
# tree too.
nvr_add_device_test(NAME device.armhf_smoke
  SCRIPT ${CMAKE_CURRENT_LIST_DIR}/armhf_smoke.sh
  EMU_ARGS --env UPDATE_BIN=$<TARGET_FILE:update> --env FWPKG=$<TARGET_FILE:fwpkg>
           --env TLS_SERVE=$<TARGET_FILE:tls_serve> --env TLS_CERT_DIR=${CMAKE_BINARY_DIR}/tests/device/tls
  TIMEOUT 1200 ARMHF_ONLY SMOKE REAL_CLOCK)
if(CMAKE_CROSSCOMPILING AND TEST device.armhf_smoke)
  # The ARM recorder's Python has no ssl module: an HTTPS server of OpenSSL's, and certificates
  # made on the host with its openssl before the recorder boots.
  add_executable(tls_serve ${CMAKE_CURRENT_LIST_DIR}/tls_serve.cpp)
  target_link_libraries(tls_serve PRIVATE OpenSSL::SSL OpenSSL::Crypto Threads::Threads ${CMAKE_DL_LIBS})
  # Static: the recorder's root holds no C++ runtime.
  target_link_options(tls_serve PRIVATE -static)
  set_target_properties(tls_serve PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/device)
  add_test(NAME device.armhf_tls_certs
           COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/tls_certs.sh ${CMAKE_BINARY_DIR}/tests/device/tls)
  set_tests_properties(device.armhf_tls_certs PROPERTIES FIXTURES_SETUP armhf_tls TIMEOUT 60
                       LABELS "${NVR_DEVICE_LABEL};${NVR_DEVICE_LABEL}-smoke")
  set_tests_properties(device.armhf_smoke PROPERTIES FIXTURES_REQUIRED "nvr_emu;armhf_tls")
endif()
