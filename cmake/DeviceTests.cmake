# Device tests: test scripts that run inside the emulated recorder
# (emu/nvr-emu), on real MTD flash, with the board's files and servers.
#
#   nvr_add_device_test(NAME <name> SCRIPT <path>
#                       [EMU_ARGS <nvr-emu run options>...] [TIMEOUT <s>] [HOST]
#                       [LABELS <more labels>...] [ARMHF | ARMHF_ONLY] [SMOKE] [REAL_CLOCK]
#                       [UPDATE_BIN <path>])
#
# registers the CTest test device.<name> (label "device", and LABELS) that boots the recorder and runs
# `bash <script>` in it, in the current binary directory. When the target
# `update` exists, its executable becomes the recorder's /bin/busybox
# (--update-bin); UPDATE_BIN names another program for that (the build of
# another board family). HOST runs the script on the host instead (for tests of
# the runner itself). Every device test requires the fixture "nvr_emu", whose
# setup test runs emu/setup.sh once.
#
# The device build (cross-compiled for 32-bit ARM) registers the tests marked
# ARMHF (run in both builds) or ARMHF_ONLY on the ARM recorder
# (nvr-emu --arch armhf) with its own executables, labelled "device-armhf";
# SMOKE adds the label "device-armhf-smoke", the set the test command runs.
#
# The tests shorten the program's pauses through UPDATE_CLOCK_MS_PER_S, which only a test build
# (UPDATE_TEST_CLOCK) reads; a tree of the product registers only the tests marked REAL_CLOCK,
# which need no shortened pauses.
#
#   NVR_EMU_CACHE              the recorder's cache (kernel, module, initramfs)
#   NVR_DEVICE_TEST_PROCESSORS processors a device test counts for in
#                              `ctest -j` (the guest has two)
include_guard(GLOBAL)

if(CMAKE_CROSSCOMPILING)
  set(NVR_EMU_ARCH armhf)
  set(NVR_DEVICE_LABEL device-armhf)
  # The same cache as emu/nvr-emu --arch armhf uses by default.
  set(nvr_emu_cache_default "${CMAKE_CURRENT_LIST_DIR}/../build/emu-armhf")
else()
  set(NVR_EMU_ARCH amd64)
  set(NVR_DEVICE_LABEL device)
  set(nvr_emu_cache_default "${CMAKE_BINARY_DIR}/emu")
endif()
get_filename_component(nvr_emu_cache_default "${nvr_emu_cache_default}" ABSOLUTE)
set(NVR_EMU_CACHE "${nvr_emu_cache_default}" CACHE PATH
    "Cache of the emulated recorder: kernel, modules, board module, initramfs")
set(NVR_DEVICE_TEST_PROCESSORS 2 CACHE STRING
    "Processors a device test counts for in ctest -j")
set(NVR_EMU_DIR "${CMAKE_CURRENT_LIST_DIR}/../emu")
get_filename_component(NVR_EMU_DIR "${NVR_EMU_DIR}" ABSOLUTE)

function(nvr__device_fixture)
    get_property(defined GLOBAL PROPERTY NVR_EMU_FIXTURE)
    if(defined)
        return()
    endif()
    set_property(GLOBAL PROPERTY NVR_EMU_FIXTURE TRUE)
    add_test(NAME device.emu_setup COMMAND bash "${NVR_EMU_DIR}/setup.sh" --arch ${NVR_EMU_ARCH})
    set_tests_properties(device.emu_setup PROPERTIES
        FIXTURES_SETUP nvr_emu
        LABELS ${NVR_DEVICE_LABEL}
        TIMEOUT 1800
        ENVIRONMENT "NVR_EMU_CACHE=${NVR_EMU_CACHE};NVR_EMU_ARCH=${NVR_EMU_ARCH}")
endfunction()

function(nvr_add_device_test)
    cmake_parse_arguments(PARSE_ARGV 0 ARG "HOST;ARMHF;ARMHF_ONLY;SMOKE;REAL_CLOCK"
                          "NAME;SCRIPT;TIMEOUT;UPDATE_BIN" "EMU_ARGS;LABELS")
    if(NOT ARG_NAME OR NOT ARG_SCRIPT)
        message(FATAL_ERROR "nvr_add_device_test needs NAME and SCRIPT")
    endif()
    if(ARG_UNPARSED_ARGUMENTS)
        message(FATAL_ERROR "nvr_add_device_test: unknown arguments ${ARG_UNPARSED_ARGUMENTS}")
    endif()
    if(CMAKE_CROSSCOMPILING AND NOT ARG_ARMHF AND NOT ARG_ARMHF_ONLY)
        return()
    endif()
    if(NOT CMAKE_CROSSCOMPILING AND ARG_ARMHF_ONLY)
        return()
    endif()
    if(NOT UPDATE_TEST_CLOCK AND NOT ARG_REAL_CLOCK)
        return()
    endif()
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 1200)
    endif()
    set(labels ${NVR_DEVICE_LABEL} ${ARG_LABELS})
    if(CMAKE_CROSSCOMPILING AND ARG_SMOKE)
        list(APPEND labels ${NVR_DEVICE_LABEL}-smoke)
    endif()
    if(ARG_UPDATE_BIN)
        set(update_bin --update-bin "${ARG_UPDATE_BIN}")
    else()
        set(update_bin "$<$<TARGET_EXISTS:update>:--update-bin;$<TARGET_FILE:update>>")
    endif()
    get_filename_component(script "${ARG_SCRIPT}" ABSOLUTE)
    # One name scheme: device.<name>, whether or not NAME already says "device.".
    string(REGEX REPLACE "^device\\." "" ARG_NAME "${ARG_NAME}")
    set(test device.${ARG_NAME})
    nvr__device_fixture()

    if(ARG_HOST)
        add_test(NAME ${test} COMMAND bash "${script}"
                 WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
    else()
        # The runner stops the guest itself shortly before CTest would, so
        # that the guest's console log is reported.
        math(EXPR guest_timeout "${ARG_TIMEOUT} - 30")
        if(guest_timeout LESS 30)
            set(guest_timeout ${ARG_TIMEOUT})
        endif()
        add_test(NAME ${test}
                 COMMAND "${NVR_EMU_DIR}/nvr-emu" --arch ${NVR_EMU_ARCH} run --timeout ${guest_timeout} ${ARG_EMU_ARGS}
                         "${update_bin}" -- bash "${script}"
                 WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}"
                 COMMAND_EXPAND_LISTS)
    endif()
    set_tests_properties(${test} PROPERTIES
        LABELS "${labels}"
        FIXTURES_REQUIRED nvr_emu
        TIMEOUT ${ARG_TIMEOUT}
        PROCESSORS ${NVR_DEVICE_TEST_PROCESSORS}
        ENVIRONMENT "NVR_EMU_CACHE=${NVR_EMU_CACHE};NVR_EMU_ARCH=${NVR_EMU_ARCH}")
endfunction()
