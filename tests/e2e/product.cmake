# End-to-end tests of the product: the filter module in front of the sample site on a real
# Apache (through the host module), driven over sockets, curl and a headless chromium.
find_package(Python3 COMPONENTS Interpreter REQUIRED)
foreach(name wire session config unreadable browser bypass audit status revoke)
  add_test(NAME e2e.product.${name}
    COMMAND ${Python3_EXECUTABLE} -B -m unittest -v test_product_${name}
    WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
  set_tests_properties(e2e.product.${name} PROPERTIES
    LABELS e2e
    TIMEOUT 300
    ENVIRONMENT "OSTRA_BIN_DIR=${CMAKE_BINARY_DIR}/bin;OSTRA_EXAMPLES_HTDOCS=${CMAKE_BINARY_DIR}/examples/htdocs")
endforeach()

# The audit record and the access-log fields through Apache and, where its host module is built,
# nginx.
add_test(NAME e2e.product.record
  COMMAND ${Python3_EXECUTABLE} -B -m unittest -v test_audit_record
  WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
set_tests_properties(e2e.product.record PROPERTIES
  LABELS e2e
  TIMEOUT 300
  ENVIRONMENT "OSTRA_BIN_DIR=${CMAKE_BINARY_DIR}/bin;OSTRA_BUILD_DIR=${CMAKE_BINARY_DIR};OSTRA_EXAMPLES_HTDOCS=${CMAKE_BINARY_DIR}/examples/htdocs")
