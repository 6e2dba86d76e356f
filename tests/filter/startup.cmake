# Start-up of the filter module: registration, config.xml beside the module, the cookie secret,
# the configuration summary, and the module's dynamic symbol table. Most cases load a copy of
# build/bin/Ostragate.so with dlopen, as a server does; the random-source failures run the
# filter class in-process, where the crypto stand-in's fault injection reaches it.
find_package(pugixml REQUIRED)
add_executable(test_filter_startup ${CMAKE_CURRENT_LIST_DIR}/StartupTest.cpp)
target_link_libraries(test_filter_startup PRIVATE watch_crypt_calls ostragate_core settings_store isapi_testhost platform_crypto
  pugixml::pugixml GTest::gtest_main ${CMAKE_DL_LIBS})
target_compile_definitions(test_filter_startup PRIVATE OSTRAGATE_MODULE_PATH="$<TARGET_FILE:Ostragate>")
add_dependencies(test_filter_startup Ostragate)
gtest_discover_tests(test_filter_startup DISCOVERY_MODE PRE_TEST)
