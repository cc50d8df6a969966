# Every board family is a product: each family's own build (UPDATE_BOARD_FAMILY=N, a test build
# in a tree of its own under families/N) does a full update on its own emulated recorder.
# All nine carry the label "families"; the test command runs one NOR and one NAND board
# besides family 8 (the others also carry "families-full", which it leaves out).
if(CMAKE_CROSSCOMPILING OR NOT UPDATE_TEST_CLOCK)
  return()
endif()
add_executable(chip_tool ${CMAKE_CURRENT_LIST_DIR}/chip_tool.cpp)
target_link_libraries(chip_tool PRIVATE upd_base)
set_target_properties(chip_tool PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/device)

set(UPDATE_SMOKE_FAMILIES 3 7 CACHE STRING "Board families whose full update runs in the test command")

foreach(family ${UPDATE_BOARD_FAMILIES})
  if(family IN_LIST UPDATE_SMOKE_FAMILIES)
    set(labels families)
  else()
    set(labels families families-full)
  endif()
  set(tree ${CMAKE_BINARY_DIR}/families/${family})
  # Family 5's chip is 3 GiB: each pass over it takes a minute or more under emulation.
  if(family EQUAL 5)
    set(timeout 3600)
  else()
    set(timeout 1500)
  endif()
  add_test(NAME build.family_${family}
    COMMAND bash -c "\"$0\" -S \"$1\" -B \"$2\" -DCMAKE_BUILD_TYPE=\"$3\" -DUPDATE_BOARD_FAMILY=$4 -DUPDATE_TEST_CLOCK=ON -DUPDATE_BUILD_TESTS=OFF >/dev/null && \"$0\" --build \"$2\" --target update -j 2"
            ${CMAKE_COMMAND} ${PROJECT_SOURCE_DIR} ${tree} ${CMAKE_BUILD_TYPE} ${family})
  set_tests_properties(build.family_${family} PROPERTIES LABELS "device;${labels}"
    FIXTURES_SETUP family_${family} PROCESSORS 2 TIMEOUT 1200)
  nvr_add_device_test(NAME families_${family} SCRIPT ${CMAKE_CURRENT_LIST_DIR}/families.sh
    UPDATE_BIN ${tree}/bin/update LABELS ${labels}
    EMU_ARGS --family ${family} --env FAMILY=${family} --env FWPKG=$<TARGET_FILE:fwpkg>
             --env CHIP_TOOL=$<TARGET_FILE:chip_tool>
    TIMEOUT ${timeout})
  set_tests_properties(device.families_${family} PROPERTIES FIXTURES_REQUIRED "nvr_emu;family_${family}")
endforeach()
