# Power cuts during whole update runs in the emulated recorder (the nvr_cut module): a cut at the
# first and last erase and write of every partition a run writes, torn writes among them, then
# the recorder restarted and the same run again. The whole tier carries the label "powercut"
# (ctest --preset powercut); three cuts of family 8 run in the test command, and on the ARM
# recorder in its device tier.
if(NOT UPDATE_TEST_CLOCK)
  return()
endif()
set(UPDATE_POWER_CUT_SMOKE "mtd4:erase-last mtd5:write-first:torn last"
    CACHE STRING "The cut points of family 8's \"all\" that run in the test command")
nvr_add_device_test(NAME power_cut_smoke SCRIPT ${CMAKE_CURRENT_LIST_DIR}/power_cut.sh
  EMU_ARGS --env FAMILY=8 --env FWPKG=$<TARGET_FILE:fwpkg> --env CUT_COURSES=all
           "--env" "CUT_POINTS=${UPDATE_POWER_CUT_SMOKE}"
  TIMEOUT 900 ARMHF)
if(CMAKE_CROSSCOMPILING)
  return()
endif()
# NAND: "all", "all" handed over to the package's own program, and the u-boot update with its
# boot environment re-seal.
nvr_add_device_test(NAME power_cut_nand SCRIPT ${CMAKE_CURRENT_LIST_DIR}/power_cut.sh
  EMU_ARGS --env FAMILY=8 --env FWPKG=$<TARGET_FILE:fwpkg>
  LABELS powercut TIMEOUT 5400)
# NOR: family 3's own build on its own recorder.
nvr_add_device_test(NAME power_cut_nor SCRIPT ${CMAKE_CURRENT_LIST_DIR}/power_cut.sh
  UPDATE_BIN ${CMAKE_BINARY_DIR}/families/3/bin/update
  EMU_ARGS --family 3 --env FAMILY=3 --env FWPKG=$<TARGET_FILE:fwpkg>
  LABELS powercut TIMEOUT 5400)
set_tests_properties(device.power_cut_nor PROPERTIES FIXTURES_REQUIRED "nvr_emu;family_3")
