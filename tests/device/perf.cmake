# Memory and time of whole local updates in the emulated recorder (1, 64 and 96 MiB packages): a
# measurement, under the label bench with the other benchmarks, outside the test command.
nvr_add_device_test(NAME perf_update SCRIPT ${CMAKE_CURRENT_LIST_DIR}/perf_update.sh
  EMU_ARGS --env NVR_BUILD_DIR=${CMAKE_BINARY_DIR} TIMEOUT 900 LABELS bench)
# The package check against cat of the same file on the ARM recorder (bench/crc_device.sh).
if(TARGET crc_bench)
  nvr_add_device_test(NAME crc_device SCRIPT ${PROJECT_SOURCE_DIR}/bench/crc_device.sh
    EMU_ARGS --env CRC_BENCH=$<TARGET_FILE:crc_bench> TIMEOUT 600 LABELS bench ARMHF_ONLY)
endif()
