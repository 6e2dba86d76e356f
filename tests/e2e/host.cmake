# End-to-end tests of the web server host (mod_isapi_filter.so) with probe filter modules of
# their own; they need the host, which is built only outside sanitizer builds.
if(NOT TARGET mod_isapi_filter)
  return()
endif()

function(ostra_probe_filter name)
  add_library(${name} MODULE ${CMAKE_CURRENT_SOURCE_DIR}/probe_filter.cpp)
  target_link_libraries(${name} PRIVATE platform_isapi platform_isapi_exports)
  set_target_properties(${name} PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  target_compile_definitions(${name} PRIVATE ${ARGN})
  # Objects with STB_GNU_UNIQUE symbols (libstdc++'s inline statics) can never be unloaded;
  # without them the host's dlclose really destroys the filter object.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${name} PRIVATE -fno-gnu-unique)
  endif()
endfunction()
ostra_probe_filter(probe_filter)
ostra_probe_filter(probe_filter_refuse PROBE_ACCEPT=0)
ostra_probe_filter(probe_filter_secure_only
                   "PROBE_FLAGS=(SF_NOTIFY_ORDER_HIGH|SF_NOTIFY_PREPROC_HEADERS|SF_NOTIFY_SECURE_PORT)")

# The system's Python: the tests use its standard library only.
find_program(OSTRA_SYSTEM_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT OSTRA_SYSTEM_PYTHON)
  find_program(OSTRA_SYSTEM_PYTHON python3 REQUIRED)
endif()

foreach(part raw request lifecycle served_path gate)
  add_test(NAME e2e_host_${part}
           COMMAND ${OSTRA_SYSTEM_PYTHON} -m unittest -v test_host_${part}
           WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  set_tests_properties(e2e_host_${part} PROPERTIES
    LABELS e2e
    TIMEOUT 300
    ENVIRONMENT "OSTRA_BIN_DIR=${CMAKE_BINARY_DIR}/bin;OSTRA_PROBE_DIR=${CMAKE_CURRENT_BINARY_DIR};PYTHONDONTWRITEBYTECODE=1")
endforeach()

# The host's text rules on their own.
add_executable(test_host_text ${CMAKE_CURRENT_SOURCE_DIR}/host_text_test.cpp)
target_link_libraries(test_host_text PRIVATE isapi_host_text GTest::gtest_main)
gtest_discover_tests(test_host_text)
