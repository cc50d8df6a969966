# The layers of the program. Each folder is one static library, upd_<folder>, that sees another
# layer only through its target links: a layer's headers are found as "<folder>/x.h" by the
# targets that link it, and by no other (the source root is on no include path).
#
#   update_add_layer(NAME <folder> RANK <n> [BARE] [EXCLUDE <files>...] [LINKS <targets>...])
#
# RANK places the layer: it may link only layers of a lower rank; configuring stops otherwise.
# BARE puts the folder itself on the include path (the bottom layer, whose headers every layer
# uses, is included by bare names). update_layer_checks() adds the test that reads the archives
# and proves that no layer calls into a layer it does not link.
include_guard(GLOBAL)

function(update_add_layer)
  cmake_parse_arguments(PARSE_ARGV 0 ARG "BARE" "NAME;RANK" "EXCLUDE;LINKS")
  if(NOT ARG_NAME OR ARG_RANK STREQUAL "")
    message(FATAL_ERROR "update_add_layer needs NAME and RANK")
  endif()
  set(target upd_${ARG_NAME})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  foreach(file IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${file})
  endforeach()
  add_library(${target} STATIC ${sources})
  if(ARG_BARE)
    target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  else()
    set(view ${CMAKE_BINARY_DIR}/layers/${ARG_NAME})
    file(MAKE_DIRECTORY ${view})
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${view}/${ARG_NAME} SYMBOLIC)
    target_include_directories(${target} PUBLIC ${view})
  endif()
  foreach(link IN LISTS ARG_LINKS)
    if(link MATCHES "^upd_" AND TARGET ${link})
      get_target_property(type ${link} TYPE)
      if(type STREQUAL "STATIC_LIBRARY")
        get_target_property(rank ${link} UPDATE_LAYER_RANK)
        if(NOT rank LESS ARG_RANK)
          message(FATAL_ERROR "layer ${ARG_NAME} (rank ${ARG_RANK}) links ${link} (rank ${rank}): "
                              "a layer links only the layers below it")
        endif()
        list(APPEND layer_links ${link})
      endif()
    endif()
  endforeach()
  target_link_libraries(${target} PUBLIC ${ARG_LINKS})
  set_target_properties(${target} PROPERTIES UPDATE_LAYER_RANK ${ARG_RANK} UPDATE_LAYER_LINKS "${layer_links}")
  set_property(GLOBAL APPEND PROPERTY UPDATE_LAYERS ${target})
endfunction()

# The layer a test or fuzz target links, from a table of SUBJECT:LAYER words (an empty LAYER:
# none); configuring stops when the subject has no row.
function(update_layer_of out subject)
  set(row ${ARGN})
  list(FILTER row INCLUDE REGEX "^${subject}:")
  if(NOT row)
    message(FATAL_ERROR "${CMAKE_CURRENT_LIST_FILE}: ${subject} has no layer in its table")
  endif()
  string(REGEX REPLACE "^[^:]*:" "" layer "${row}")
  set(${out} "${layer}" PARENT_SCOPE)
endfunction()

# Writes the layers (name, rank, archive, the layers it links) to LIST_FILE for the check.
function(update_write_layer_list list_file)
  set(text "")
  foreach(target IN LISTS ARGN)
    get_target_property(rank ${target} UPDATE_LAYER_RANK)
    get_target_property(links ${target} UPDATE_LAYER_LINKS)
    if(NOT links)
      set(links "")
    endif()
    string(REPLACE ";" "," links "${links}")
    string(APPEND text "${target} ${rank} $<TARGET_FILE:${target}> ${links}\n")
  endforeach()
  file(GENERATE OUTPUT ${list_file} CONTENT "${text}")
endfunction()

# The check of the layer archives (label unit), and a second run over two probe archives in
# which the lower one calls the upper one: the check must name that call.
function(update_layer_checks)
  get_property(layers GLOBAL PROPERTY UPDATE_LAYERS)
  set(checker ${PROJECT_SOURCE_DIR}/tests/layers/check_layers.py)
  update_write_layer_list(${CMAKE_BINARY_DIR}/layers/layers.txt ${layers})
  add_test(NAME unit.layers
    COMMAND python3 ${checker} --nm ${CMAKE_NM} --only curl_=upd_acquire --only mxml=upd_custom --only EVP_=upd_package
            ${CMAKE_BINARY_DIR}/layers/layers.txt)
  set_tests_properties(unit.layers PROPERTIES LABELS unit TIMEOUT 120)

  # The package tool is built on the install layer and below: nothing of the run or of
  # acquisition, no libcurl. The same check of the worker's test, which holds both, must fail (the
  # update executable itself is stripped in the device build).
  if(TARGET fwpkg)
    find_program(UPDATE_READELF NAMES ${CMAKE_READELF} readelf REQUIRED)
    set(tool_check python3 ${checker} --nm ${CMAKE_NM} --readelf ${UPDATE_READELF}
        --not-layers upd_update,upd_acquire --not-library curl_=libcurl ${CMAKE_BINARY_DIR}/layers/layers.txt)
    add_test(NAME unit.layers_fwpkg COMMAND ${tool_check} --executable $<TARGET_FILE:fwpkg>)
    add_test(NAME unit.layers_fwpkg_probe COMMAND ${tool_check} --executable $<TARGET_FILE:test_worker>)
    set_tests_properties(unit.layers_fwpkg PROPERTIES LABELS unit TIMEOUT 120)
    set_tests_properties(unit.layers_fwpkg_probe PROPERTIES LABELS unit TIMEOUT 120
      PASS_REGULAR_EXPRESSION "test_worker holds [^\n]* of upd_update.*test_worker holds [^\n]* of upd_acquire")
  endif()

  add_library(layer_probe_high STATIC ${PROJECT_SOURCE_DIR}/tests/layers/probe_high.cpp)
  add_library(layer_probe_low STATIC ${PROJECT_SOURCE_DIR}/tests/layers/probe_low.cpp)
  set_target_properties(layer_probe_low PROPERTIES UPDATE_LAYER_RANK 0 UPDATE_LAYER_LINKS "")
  set_target_properties(layer_probe_high PROPERTIES UPDATE_LAYER_RANK 1 UPDATE_LAYER_LINKS "layer_probe_low")
  update_write_layer_list(${CMAKE_BINARY_DIR}/layers/probes.txt layer_probe_low layer_probe_high)
  add_test(NAME unit.layers_probe
    COMMAND python3 ${checker} --nm ${CMAKE_NM} ${CMAKE_BINARY_DIR}/layers/probes.txt)
  set_tests_properties(unit.layers_probe PROPERTIES LABELS unit TIMEOUT 120
    PASS_REGULAR_EXPRESSION "layer_probe_low calls LayerProbeHigh\\(\\) of layer_probe_high, a layer it does not link")
endfunction()
