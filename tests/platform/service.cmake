# Service Control Manager stand-in, over the fake systemd on a private dbus-daemon.
set(here ${CMAKE_CURRENT_LIST_DIR})
set(service_support ${CMAKE_SOURCE_DIR}/tests/service)

pkg_check_modules(LIBSYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
add_library(fake_systemd STATIC ${service_support}/FakeSystemd.cpp)
target_link_libraries(fake_systemd PUBLIC PkgConfig::LIBSYSTEMD)
target_compile_definitions(fake_systemd PRIVATE
  FAKE_SYSTEMD_SCRIPT="${service_support}/fake_systemd.py"
  BUS_CONF_TEMPLATE="${service_support}/bus.conf.in")

add_executable(test_service_api ${here}/ServiceApiTest.cpp)
target_link_libraries(test_service_api PRIVATE platform_service fake_systemd GTest::gtest_main)
gtest_discover_tests(test_service_api DISCOVERY_MODE PRE_TEST PROPERTIES LABELS service)
