# End-to-end test of a small farm: HAProxy in front of two Apache servers, each with the filter,
# one config.xml copied to both and the sample login page, all on loopback addresses.
find_package(Python3 COMPONENTS Interpreter REQUIRED)
add_test(NAME e2e.farm
  COMMAND ${Python3_EXECUTABLE} -B -m unittest -v test_farm
  WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
set_tests_properties(e2e.farm PROPERTIES
  LABELS e2e
  TIMEOUT 300
  ENVIRONMENT "OSTRA_BIN_DIR=${CMAKE_BINARY_DIR}/bin;OSTRA_EXAMPLES_HTDOCS=${CMAKE_BINARY_DIR}/examples/htdocs")
