# Whole runs of the program on real widgets, with the fake systemd for the restart.
add_executable(test_program ${CMAKE_CURRENT_LIST_DIR}/ProgramFlowTest.cpp)
target_link_libraries(test_program PRIVATE ostrapanel_app fake_systemd qt_test_main)
gtest_discover_tests(test_program DISCOVERY_MODE PRE_TEST
  PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen" LABELS "gui;service" TIMEOUT 300)
