# Tests of the settings store: the model, reading and writing config.xml, the XML document and
# the atomic file replace underneath.
set(here ${CMAKE_CURRENT_LIST_DIR})
find_package(pugixml CONFIG REQUIRED)

add_library(settings_test_support STATIC ${here}/SettingsTestSupport.cpp)
target_link_libraries(settings_test_support PUBLIC settings_store GTest::gtest pugixml::pugixml)

add_executable(settings_tests
  ${here}/AccessorTableTest.cpp ${here}/BadInputTest.cpp ${here}/ConcurrentWritersTest.cpp ${here}/LinkedConfigTest.cpp
  ${here}/LoadTest.cpp ${here}/RevokedSessionsTest.cpp ${here}/SaveTest.cpp ${here}/SettingRulesTest.cpp
  ${here}/SettingsModelTest.cpp ${here}/XmlDocumentTest.cpp)
target_link_libraries(settings_tests PRIVATE settings_test_support GTest::gtest_main)
gtest_discover_tests(settings_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120 LABELS settings)

add_executable(settings_concurrency_tests ${here}/SettingsConcurrency.cpp)
target_link_libraries(settings_concurrency_tests PRIVATE settings_test_support GTest::gtest_main Threads::Threads)
gtest_discover_tests(settings_concurrency_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS concurrency)
