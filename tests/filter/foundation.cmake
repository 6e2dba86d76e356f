# The filter's text and digest utilities and its responses.
set(here ${CMAKE_CURRENT_LIST_DIR})

add_executable(test_text_utils ${here}/TextUtilsTest.cpp)
target_link_libraries(test_text_utils PRIVATE watch_crypt_calls ostragate_text isapi_testhost GTest::gtest_main Threads::Threads)
gtest_discover_tests(test_text_utils TEST_FILTER "-*Concurrency.*" DISCOVERY_MODE PRE_TEST)
gtest_discover_tests(test_text_utils TEST_FILTER "*Concurrency.*" TEST_SUFFIX ".concurrency"
  PROPERTIES LABELS concurrency DISCOVERY_MODE PRE_TEST)

add_executable(test_responses ${here}/ResponsesTest.cpp)
target_link_libraries(test_responses PRIVATE ostragate_core isapi_testhost GTest::gtest_main)
gtest_discover_tests(test_responses DISCOVERY_MODE PRE_TEST)
