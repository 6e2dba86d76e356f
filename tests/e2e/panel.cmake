# The configuration program end to end: driven headless, it changes a setting, saves it and
# restarts a real Apache that runs as the unit of the fake systemd.
find_package(Qt6 REQUIRED COMPONENTS Test)
add_executable(panel_driver ${CMAKE_CURRENT_LIST_DIR}/PanelDriver.cpp)
target_link_libraries(panel_driver PRIVATE ostrapanel_app Qt6::Test)
set_target_properties(panel_driver PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})

# python3-dbus belongs to Debian's interpreter.
add_test(NAME e2e.panel.restart
  COMMAND /usr/bin/python3 -B -m unittest -v test_panel_restart
  WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
set_tests_properties(e2e.panel.restart PROPERTIES
  LABELS "e2e;service"
  TIMEOUT 300
  ENVIRONMENT "OSTRA_BIN_DIR=${CMAKE_BINARY_DIR}/bin;OSTRA_EXAMPLES_HTDOCS=${CMAKE_BINARY_DIR}/examples/htdocs;OSTRA_PANEL_DRIVER=$<TARGET_FILE:panel_driver>")
