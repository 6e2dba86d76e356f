# The sample login page's helpers (form and cookie parsing, return address, password check),
# tested directly; the page itself is exercised through Apache by test_product_*.py.
add_executable(test_product_login ${CMAKE_CURRENT_LIST_DIR}/ProductLoginTest.cpp)
target_link_libraries(test_product_login PRIVATE examples_login GTest::gtest_main)
gtest_discover_tests(test_product_login DISCOVERY_MODE PRE_TEST)
