# ostractl driven as an administrator uses it: show, get, set and check on real config.xml files,
# explain beside a real Apache with the filter, reload and restart through the fake systemd, and
# rotate-secret with a real Apache reloaded through it.
foreach(name ostractl ostractl_check ostractl_explain ostractl_reload ostractl_rotate ostractl_output)
  add_test(NAME e2e.${name}
    COMMAND /usr/bin/python3 -B -m unittest -v test_${name}
    WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
  set_tests_properties(e2e.${name} PROPERTIES
    LABELS e2e
    TIMEOUT 300
    ENVIRONMENT "OSTRA_BIN_DIR=${CMAKE_BINARY_DIR}/bin;OSTRA_EXAMPLES_HTDOCS=${CMAKE_BINARY_DIR}/examples/htdocs")
endforeach()

# The product version agrees in every place that shows it.
add_test(NAME e2e.version
  COMMAND /usr/bin/python3 -B -m unittest -v test_version
  WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
set_tests_properties(e2e.version PROPERTIES
  LABELS e2e
  TIMEOUT 60
  ENVIRONMENT "OSTRA_BUILD_DIR=${CMAKE_BINARY_DIR}")
