# The gate's configuration compiled from the settings.
add_executable(test_gate_config ${CMAKE_CURRENT_LIST_DIR}/gate/GateConfigTest.cpp)
target_link_libraries(test_gate_config PRIVATE gate_test_support GTest::gtest_main)
gtest_discover_tests(test_gate_config DISCOVERY_MODE PRE_TEST)

# The compiled configuration shared by 8 threads (run under ThreadSanitizer too).
add_executable(test_compiled_gate_concurrency ${CMAKE_CURRENT_LIST_DIR}/gate/CompiledGateConcurrencyTest.cpp)
target_link_libraries(test_compiled_gate_concurrency PRIVATE gate_test_support GTest::gtest_main Threads::Threads)
gtest_discover_tests(test_compiled_gate_concurrency PROPERTIES LABELS concurrency DISCOVERY_MODE PRE_TEST)
