# Tests of the settings pages on real widgets, headless.
set(here ${CMAKE_CURRENT_LIST_DIR})

add_executable(test_configtool
  ${here}/PanelTestSupport.cpp ${here}/PagesTest.cpp ${here}/ValidationTest.cpp
  ${here}/SplitStringTest.cpp ${here}/LayoutTest.cpp ${here}/ResourcesTest.cpp
  ${here}/RulesConformanceTest.cpp)
target_link_libraries(test_configtool PRIVATE ostrapanel_core platform_text qt_test_main)
gtest_discover_tests(test_configtool DISCOVERY_MODE PRE_TEST
  PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen" LABELS "gui" TIMEOUT 120)
