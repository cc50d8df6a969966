# fwpkg as a Debian package of its own: the executable, its manual page (made from its --help
# by help2man) and its bash completion, all in the install component `fwpkg`. Nothing else of
# the project is installed, so `cpack -G DEB` makes a package of fwpkg alone.
include(GNUInstallDirs)

install(TARGETS fwpkg RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT fwpkg)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/fwpkg.bash-completion DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME fwpkg COMPONENT fwpkg)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/fwpkg COMPONENT fwpkg)

# The manual page runs the tool, so a cross build (whose fwpkg runs on the recorder) has none.
find_program(FWPKG_HELP2MAN help2man)
if(NOT CMAKE_CROSSCOMPILING)
  if(NOT FWPKG_HELP2MAN)
    message(STATUS "help2man not found: no manual page for fwpkg (scripts/setup-host.sh installs it)")
  else()
    set(fwpkg_man ${CMAKE_CURRENT_BINARY_DIR}/fwpkg.1.gz)
    add_custom_command(OUTPUT ${fwpkg_man}
      COMMAND ${CMAKE_COMMAND} -DFWPKG=$<TARGET_FILE:fwpkg> -DHELP2MAN=${FWPKG_HELP2MAN}
              -DOUT=${fwpkg_man} -DWORK=${CMAKE_CURRENT_BINARY_DIR}/man -P ${CMAKE_CURRENT_SOURCE_DIR}/man.cmake
      DEPENDS fwpkg ${CMAKE_CURRENT_SOURCE_DIR}/man.cmake
      COMMENT "Manual page of fwpkg from its --help")
    add_custom_target(fwpkg-man ALL DEPENDS ${fwpkg_man})
    install(FILES ${fwpkg_man} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT fwpkg)
  endif()
endif()

set(CPACK_PACKAGE_NAME fwpkg)
set(CPACK_PACKAGE_VENDOR "update project")
set(CPACK_PACKAGE_CONTACT "update project <update@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware package tool of the network video recorder")
set(CPACK_PACKAGE_DESCRIPTION "Builds, inspects, checks, verifies, signs and unpacks the recorder's firmware packages
(Program.bin) with the recorder's own package and layout code.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_COMPONENTS_ALL fwpkg)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
set(CPACK_DEBIAN_FWPKG_PACKAGE_NAME fwpkg)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
include(CPack)
