# End-to-end tests of the nginx host (ngx_http_isapi_filter_module.so): with the probe filter
# modules of host.cmake, and with the product in front of the sample site (test_nginx_product).
if(NOT TARGET ngx_http_isapi_filter_module)
  return()
endif()
find_package(Python3 COMPONENTS Interpreter REQUIRED)
# nginx's reading of a path as the fuzzer of the gate models it, compared with nginx's own.
add_executable(nginx_path_reading_tool ${CMAKE_CURRENT_LIST_DIR}/nginx_path_reading_tool.cpp)
target_link_libraries(nginx_path_reading_tool PRIVATE nginx_path_reading)
set_target_properties(nginx_path_reading_tool PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
set(nginx_tests product installed audit unreadable)
if(TARGET probe_filter)
  list(PREPEND nginx_tests host lifecycle)
endif()
foreach(part ${nginx_tests})
  add_test(NAME e2e.nginx.${part}
    COMMAND ${Python3_EXECUTABLE} -B -m unittest -v test_nginx_${part}
    WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
  set_tests_properties(e2e.nginx.${part} PROPERTIES
    LABELS e2e
    TIMEOUT 300
    ENVIRONMENT "OSTRA_BIN_DIR=${CMAKE_BINARY_DIR}/bin;OSTRA_BUILD_DIR=${CMAKE_BINARY_DIR};OSTRA_PROBE_DIR=${CMAKE_CURRENT_BINARY_DIR};OSTRA_EXAMPLES_HTDOCS=${CMAKE_BINARY_DIR}/examples/htdocs")
endforeach()
