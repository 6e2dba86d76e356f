# Platform stand-ins: text, string resources, debug output, module files, the filter base class
# and its entry points, the CryptoAPI stand-in.
set(here ${CMAKE_CURRENT_LIST_DIR})

add_executable(test_platform_text ${here}/TextTest.cpp)
target_link_libraries(test_platform_text PRIVATE platform_text GTest::gtest_main Threads::Threads)
gtest_discover_tests(test_platform_text DISCOVERY_MODE PRE_TEST)

add_executable(test_debug_output ${here}/DebugOutputTest.cpp)
target_link_libraries(test_debug_output PRIVATE platform_base isapi_testhost GTest::gtest_main)
gtest_discover_tests(test_debug_output DISCOVERY_MODE PRE_TEST)

# A shared object that reports its own directory; the test copies it to temporary directories.
add_library(test_module_probe MODULE ${here}/ModuleProbe.cpp)
target_link_libraries(test_module_probe PRIVATE ostragate_text settings_base)
set_target_properties(test_module_probe PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
add_executable(test_module_file ${here}/ModuleFileTest.cpp)
target_link_libraries(test_module_file PRIVATE settings_base GTest::gtest_main ${CMAKE_DL_LIBS})
target_compile_definitions(test_module_file PRIVATE MODULE_PROBE_PATH="$<TARGET_FILE:test_module_probe>")
add_dependencies(test_module_file test_module_probe)
gtest_discover_tests(test_module_file DISCOVERY_MODE PRE_TEST)

add_executable(test_http_filter ${here}/HttpFilterTest.cpp)
target_link_libraries(test_http_filter PRIVATE platform_isapi_exports platform_isapi isapi_testhost GTest::gtest_main)
gtest_discover_tests(test_http_filter DISCOVERY_MODE PRE_TEST)

add_executable(test_wincrypt ${here}/WinCryptTest.cpp)
target_link_libraries(test_wincrypt PRIVATE watch_crypt_calls platform_crypto GTest::gtest_main Threads::Threads)
gtest_discover_tests(test_wincrypt TEST_FILTER "-*Concurrency.*" DISCOVERY_MODE PRE_TEST)
gtest_discover_tests(test_wincrypt TEST_FILTER "*Concurrency.*" TEST_SUFFIX ".concurrency"
  PROPERTIES LABELS concurrency DISCOVERY_MODE PRE_TEST)
# Without watch_crypt_calls: the stand-in as the filter module has it.
add_executable(test_wincrypt_unwatched ${here}/WinCryptUnwatchedTest.cpp)
target_link_libraries(test_wincrypt_unwatched PRIVATE platform_crypto GTest::gtest_main)
gtest_discover_tests(test_wincrypt_unwatched DISCOVERY_MODE PRE_TEST)
