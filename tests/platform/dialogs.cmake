# The dialog layer over Qt, on real widgets without a display; and the check that Qt stays out of
# the filter module.
set(here ${CMAKE_CURRENT_LIST_DIR})

add_executable(test_platform_dialogs ${here}/DialogsTest.cpp)
target_link_libraries(test_platform_dialogs PRIVATE platform_dialogs qt_test_main)
gtest_discover_tests(test_platform_dialogs DISCOVERY_MODE PRE_TEST
  PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen" LABELS "gui" TIMEOUT 120)

add_executable(test_filter_needs_no_qt ${here}/NeededLibrariesTest.cpp)
target_link_libraries(test_filter_needs_no_qt PRIVATE GTest::gtest_main)
target_compile_definitions(test_filter_needs_no_qt PRIVATE
  FILTER_MODULE_PATH="$<TARGET_FILE:Ostragate>"
  QT_PROGRAM_PATH="$<TARGET_FILE:test_platform_dialogs>")
add_dependencies(test_filter_needs_no_qt Ostragate test_platform_dialogs)
gtest_discover_tests(test_filter_needs_no_qt DISCOVERY_MODE PRE_TEST)
