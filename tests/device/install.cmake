# Relocation, hand-over and package installation, in the emulated recorder.
add_executable(install_driver ${CMAKE_CURRENT_LIST_DIR}/install_driver.cpp)
target_link_libraries(install_driver PRIVATE updcore)
