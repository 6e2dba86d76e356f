# The web service restart over the fake systemd, and the version reader.
set(here ${CMAKE_CURRENT_LIST_DIR})

add_executable(test_service_restart ${here}/ServiceRestartTest.cpp)
target_link_libraries(test_service_restart PRIVATE configtool_service fake_systemd GTest::gtest_main)
gtest_discover_tests(test_service_restart DISCOVERY_MODE PRE_TEST PROPERTIES LABELS service)

add_executable(test_version_info ${here}/VersionInfoTest.cpp)
target_link_libraries(test_version_info PRIVATE configtool_service ostrapanel_version_resource
  GTest::gtest_main)
gtest_discover_tests(test_version_info DISCOVERY_MODE PRE_TEST)
