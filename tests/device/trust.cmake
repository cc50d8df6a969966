# Package signatures and the download limit, in the emulated recorder.
set(TRUST_DEVICE_ENV --env UPDATE_BIN=$<TARGET_FILE:update> --env FWPKG=$<TARGET_FILE:fwpkg>)
nvr_add_device_test(NAME trust_signature
  SCRIPT ${CMAKE_CURRENT_LIST_DIR}/trust_signature.sh
  EMU_ARGS ${TRUST_DEVICE_ENV}
  TIMEOUT 900 ARMHF)
nvr_add_device_test(NAME trust_download
  SCRIPT ${CMAKE_CURRENT_LIST_DIR}/trust_download.sh
  EMU_ARGS ${TRUST_DEVICE_ENV}
  TIMEOUT 600 ARMHF)
