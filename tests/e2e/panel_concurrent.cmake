# The configuration program on a real X server while other writers save config.xml: the filter
# writing its secret, an editor an excluded path. Needs Xvfb, openbox and xdotool
# (scripts/setup.sh installs them) and root, as the program itself does.

add_test(NAME e2e.panel.concurrent
  COMMAND /usr/bin/python3 -B -m unittest -v test_panel_concurrent
  WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
set_tests_properties(e2e.panel.concurrent PROPERTIES
  LABELS "e2e;x11"
  TIMEOUT 300
  ENVIRONMENT "OSTRA_BIN_DIR=${CMAKE_BINARY_DIR}/bin")
