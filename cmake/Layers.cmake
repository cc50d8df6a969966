# The layers of the program. Each folder is one static library, upd_<folder>, that sees another
# layer only through its target links: a layer's headers are found as "<folder>/x.h" by the
# targets that link it, and by no other (the source root is on no include path).
#
#   update_add_layer(NAME <folder> RANK <n> [BARE] [EXCLUDE <files>...] [LINKS <targets>...])
#
# RANK places the layer: it may link only layers of a lower rank; configuring stops otherwise,
# whatever the order in which the layers are added (checked once all links are made).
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
  target_link_libraries(${target} PUBLIC ${ARG_LINKS})
  set_target_properties(${target} PROPERTIES UPDATE_LAYER_RANK ${ARG_RANK} UPDATE_LAYER_LINKS "")
  set_property(GLOBAL APPEND PROPERTY UPDATE_LAYERS ${target})
endfunction()

# The ranks of every layer's links, once all layers and all their links exist (at the end of the
# top-level directory): a layer may link a layer defined after it, and a link may be added after
# update_add_layer. Stops configuring on a link to a layer of the same or a higher rank; records
# the layers each layer links (UPDATE_LAYER_LINKS) for the archive check.
function(update_check_layer_links)
  get_property(layers GLOBAL PROPERTY UPDATE_LAYERS)
  set(faults "")
  foreach(target IN LISTS layers)
    get_target_property(rank ${target} UPDATE_LAYER_RANK)
    get_target_property(direct ${target} LINK_LIBRARIES)
    get_target_property(interface ${target} INTERFACE_LINK_LIBRARIES)
    set(layer_links "")
    foreach(link IN LISTS direct interface)
      # A private link of a static library appears in its interface as $<LINK_ONLY:...>.
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.+)>$" "\\1" link "${link}")
      if(NOT TARGET ${link})
        continue()
      endif()
      get_target_property(aliased ${link} ALIASED_TARGET)
      if(aliased)
        set(link ${aliased})
      endif()
      if(NOT link IN_LIST layers)
        continue()
      endif()
      get_target_property(link_rank ${link} UPDATE_LAYER_RANK)
      if(NOT link_rank LESS rank)
        string(REGEX REPLACE "^upd_" "" name ${target})
        list(APPEND faults "layer ${name} (rank ${rank}) links ${link} (rank ${link_rank})")
      endif()
      list(APPEND layer_links ${link})
    endforeach()
    list(REMOVE_DUPLICATES layer_links)
    set_target_properties(${target} PROPERTIES UPDATE_LAYER_LINKS "${layer_links}")
  endforeach()
  if(faults)
    list(REMOVE_DUPLICATES faults)
    list(JOIN faults "; " text)
    message(FATAL_ERROR "${text}: a layer links only the layers below it")
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL update_check_layer_links)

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
    # The links as the end of configuring records them (update_check_layer_links).
    string(APPEND text "${target} ${rank} $<TARGET_FILE:${target}> "
                       "$<JOIN:$<TARGET_PROPERTY:${target},UPDATE_LAYER_LINKS>,$<COMMA>>\n")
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

  # Configuring stops on a link to a layer that is not below, whether that layer is added
  # before or after the one linking it, or the link made after both: each case configures the
  # project of tests/layers/configure in a scratch directory. A downward link configures, and the
  # list the archive check reads names it even when the lower layer is added last.
  set(probe_refusal "a layer links only the layers below it")
  set(probe_cases
    "down|configures|upd_high 1 [^\n]* upd_low\n"
    "down_high_first|configures|upd_high 1 [^\n]* upd_low\n"
    "up_to_later|refused|layer low \\(rank 0\\) links upd_high \\(rank 1\\): ${probe_refusal}"
    "up_to_earlier|refused|layer low \\(rank 0\\) links upd_high \\(rank 1\\): ${probe_refusal}"
    "same_rank|refused|layer high \\(rank 0\\) links upd_low \\(rank 0\\): ${probe_refusal}"
    "up_after_the_layers|refused|layer low \\(rank 0\\) links upd_high \\(rank 1\\): ${probe_refusal}")
  foreach(row IN LISTS probe_cases)
    string(REPLACE "|" ";" row "${row}")
    list(GET row 0 probe_case)
    list(GET row 1 expect)
    list(GET row 2 pattern)
    if(expect STREQUAL "configures")
      set(pattern_arg "-DLIST_LINE=${pattern}")
    else()
      set(pattern_arg "-DREFUSAL=${pattern}")
    endif()
    add_test(NAME unit.layers_configure_${probe_case}
      COMMAND ${CMAKE_COMMAND} -DPROBE_CASE=${probe_case} -DEXPECT=${expect} ${pattern_arg}
              -DSCRATCH=${CMAKE_BINARY_DIR}/layers/configure-${probe_case} -DGENERATOR=${CMAKE_GENERATOR}
              -DCXX=${CMAKE_CXX_COMPILER} -DLAYERS_CMAKE=${PROJECT_SOURCE_DIR}/cmake/Layers.cmake
              -P ${PROJECT_SOURCE_DIR}/tests/layers/configure_probe.cmake)
    set_tests_properties(unit.layers_configure_${probe_case} PROPERTIES LABELS unit TIMEOUT 180)
  endforeach()
endfunction()
