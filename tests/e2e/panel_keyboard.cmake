# The configuration program worked with the keyboard alone: the real program on Xvfb with a
# window manager, driven by key events through the X server. Needs Xvfb, openbox and xdotool
# (scripts/setup.sh installs them) and root, as the program itself does.

# python3-dbus belongs to Debian's interpreter.
add_test(NAME e2e.panel.keyboard
  COMMAND /usr/bin/python3 -B -m unittest -v test_panel_keyboard
  WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
set_tests_properties(e2e.panel.keyboard PROPERTIES
  LABELS "e2e;x11"
  TIMEOUT 300
  ENVIRONMENT "OSTRA_BIN_DIR=${CMAKE_BINARY_DIR}/bin;OSTRA_PANEL=$<TARGET_FILE:Ostrapanel>")
