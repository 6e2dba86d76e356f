# End-to-end tests of the sign-in service (ostra-signin): behind a real Apache and a real nginx
# with the filter in front of the sample site, and on its own socket (throttling, timing).
find_package(Python3 COMPONENTS Interpreter REQUIRED)
foreach(name signin signin_throttle signin_config signin_browser signin_fail2ban signin_access signin_restart)
  add_test(NAME e2e.${name}
    COMMAND ${Python3_EXECUTABLE} -B -m unittest -v test_${name}
    WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
  set_tests_properties(e2e.${name} PROPERTIES
    LABELS e2e
    TIMEOUT 300
    ENVIRONMENT "OSTRA_BIN_DIR=${CMAKE_BINARY_DIR}/bin;OSTRA_EXAMPLES_HTDOCS=${CMAKE_BINARY_DIR}/examples/htdocs;OSTRA_DOWNLOAD_DIR=${CMAKE_BINARY_DIR}/downloads")
endforeach()
# Its timing test compares medians of answer times: alone, not beside other tests' load.
set_tests_properties(e2e.signin_throttle PROPERTIES RUN_SERIAL TRUE)
