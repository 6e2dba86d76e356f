# The request gate and the session cookie: the path normalizer, cookie minting, the verdict,
# cookie and bypass tables through the test host, and the gate under many threads.
set(gate_dir ${CMAKE_CURRENT_LIST_DIR}/gate)
add_library(gate_test_support STATIC ${gate_dir}/GateTestSupport.cpp)
target_include_directories(gate_test_support PUBLIC ${gate_dir})
target_link_libraries(gate_test_support PUBLIC ostragate_core settings_store isapi_testhost OpenSSL::Crypto
  GTest::gtest)

add_executable(test_filter_gate
  ${gate_dir}/RequestPathTest.cpp
  ${gate_dir}/CookieMintTest.cpp
  ${gate_dir}/CookieReadingTest.cpp
  ${gate_dir}/PathScreenTest.cpp
  ${gate_dir}/PredicateTest.cpp
  ${gate_dir}/VerdictTableTest.cpp
  ${gate_dir}/CookieTableTest.cpp
  ${gate_dir}/RotationTableTest.cpp
  ${gate_dir}/RevocationTableTest.cpp
  ${gate_dir}/AddressTableTest.cpp
  ${gate_dir}/BypassTableTest.cpp
  ${gate_dir}/DecisionReportTest.cpp)
target_link_libraries(test_filter_gate PRIVATE watch_crypt_calls gate_test_support ostragate_cookie platform_crypto GTest::gtest_main)
gtest_discover_tests(test_filter_gate DISCOVERY_MODE PRE_TEST)

add_executable(test_filter_gate_concurrency ${gate_dir}/GateConcurrencyTest.cpp)
target_link_libraries(test_filter_gate_concurrency PRIVATE gate_test_support GTest::gtest_main Threads::Threads)
gtest_discover_tests(test_filter_gate_concurrency
  PROPERTIES LABELS concurrency
  DISCOVERY_MODE PRE_TEST)
