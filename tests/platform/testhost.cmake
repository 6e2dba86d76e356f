# The test host that unit tests and benchmarks drive filters through.
add_executable(test_isapi_testhost ${CMAKE_CURRENT_LIST_DIR}/TestHostTest.cpp)
target_link_libraries(test_isapi_testhost PRIVATE isapi_testhost GTest::gtest_main Threads::Threads)
gtest_discover_tests(test_isapi_testhost
  TEST_FILTER "-TestHostConcurrency.*"
  DISCOVERY_MODE PRE_TEST)
gtest_discover_tests(test_isapi_testhost
  TEST_FILTER "TestHostConcurrency.*"
  TEST_SUFFIX ".concurrency"
  PROPERTIES LABELS concurrency
  DISCOVERY_MODE PRE_TEST)
