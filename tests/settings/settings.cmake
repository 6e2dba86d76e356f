# Tests of the settings store: the model, reading and writing config.xml, the XML document and
# the atomic file replace underneath.
if(NOT TARGET settings_store)
  return()
endif()
set(here ${CMAKE_CURRENT_LIST_DIR})
find_package(pugixml CONFIG QUIET)
if(TARGET pugixml::pugixml)
  set(settings_test_pugixml pugixml::pugixml)
else()
  pkg_check_modules(SETTINGS_TEST_PUGIXML REQUIRED IMPORTED_TARGET pugixml)
  set(settings_test_pugixml PkgConfig::SETTINGS_TEST_PUGIXML)
endif()

add_library(settings_test_support STATIC ${here}/SettingsTestSupport.cpp)
target_link_libraries(settings_test_support PUBLIC settings_store GTest::gtest ${settings_test_pugixml})

file(GLOB settings_test_sources CONFIGURE_DEPENDS ${here}/*Test.cpp)
list(FILTER settings_test_sources EXCLUDE REGEX "Concurrency")
add_executable(settings_tests ${settings_test_sources})
target_link_libraries(settings_tests PRIVATE settings_test_support GTest::gtest_main)
gtest_discover_tests(settings_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120 LABELS settings)

add_executable(settings_concurrency_tests ${here}/SettingsConcurrency.cpp)
target_link_libraries(settings_concurrency_tests PRIVATE settings_test_support GTest::gtest_main Threads::Threads)
gtest_discover_tests(settings_concurrency_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS concurrency)
