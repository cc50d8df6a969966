# Configures the probe project of tests/layers/configure for one case in a scratch directory
# and checks the outcome: EXPECT "configures" (and the layer list names LIST_LINE) or "refused"
# (with the message REFUSAL).
#   cmake -DPROBE_CASE=... -DEXPECT=... [-DLIST_LINE=regex] [-DREFUSAL=regex] -DSCRATCH=dir
#         -DGENERATOR=... -DCXX=compiler -DLAYERS_CMAKE=file -P configure_probe.cmake
file(REMOVE_RECURSE ${SCRATCH})
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR}/configure -B ${SCRATCH} -G ${GENERATOR}
          -DCMAKE_CXX_COMPILER=${CXX} -DUPDATE_LAYERS_CMAKE=${LAYERS_CMAKE} -DPROBE_CASE=${PROBE_CASE}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(EXPECT STREQUAL "configures")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "case ${PROBE_CASE}: configuring failed (${rc}), it should not:\n${out}")
  endif()
  file(READ ${SCRATCH}/layers.txt list)
  if(NOT list MATCHES "${LIST_LINE}")
    message(FATAL_ERROR "case ${PROBE_CASE}: the layer list does not match \"${LIST_LINE}\":\n${list}")
  endif()
elseif(EXPECT STREQUAL "refused")
  if(rc EQUAL 0)
    message(FATAL_ERROR "case ${PROBE_CASE}: configured (rc 0), configuring must stop:\n${out}")
  endif()
  # CMake wraps long messages: the reason is matched with its white space joined.
  string(REGEX REPLACE "[ \t\r\n]+" " " flat "${out}")
  if(NOT flat MATCHES "${REFUSAL}")
    message(FATAL_ERROR "case ${PROBE_CASE}: configuring stopped, but not with \"${REFUSAL}\":\n${out}")
  endif()
  file(REMOVE_RECURSE ${SCRATCH})
else()
  message(FATAL_ERROR "EXPECT is configures or refused")
endif()
message(STATUS "case ${PROBE_CASE}: ${EXPECT}")
