# Resources of an image and the version-block functions.
add_executable(test_version_api ${CMAKE_CURRENT_LIST_DIR}/VersionApiTest.cpp)
target_link_libraries(test_version_api PRIVATE platform_version GTest::gtest_main)
gtest_discover_tests(test_version_api DISCOVERY_MODE PRE_TEST)
