# Device tests of the emulated recorder itself.

nvr_add_device_test(NAME emu_selftest
    SCRIPT ${CMAKE_CURRENT_LIST_DIR}/emu_selftest.sh
    EMU_ARGS --board-type HXR510-04M --bad-blocks 200,mtd4:3
    TIMEOUT 1500 ARMHF)

nvr_add_device_test(NAME emu_runner HOST
    SCRIPT ${CMAKE_CURRENT_LIST_DIR}/runner_selftest.sh
    TIMEOUT 600 ARMHF)
