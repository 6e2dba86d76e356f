# The Debian packages: built from a clean build directory, then installed, used through Debian's
# Apache and nginx as the README's installation steps say, upgraded, removed and purged on
# throw-away views of this machine, which stays as it is (root only; skipped otherwise).
find_package(Python3 COMPONENTS Interpreter REQUIRED)
add_test(NAME e2e.package
  COMMAND ${Python3_EXECUTABLE} -B -m unittest -v test_package
  WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
set_tests_properties(e2e.package PROPERTIES
  LABELS "e2e;package"
  TIMEOUT 1500
  SKIP_REGULAR_EXPRESSION "skipped '"
  ENVIRONMENT "OSTRA_PACKAGE_BUILD_DIR=${CMAKE_BINARY_DIR}/package-build")

# The install rules of the build tree, into a staging directory (no root needed).
add_test(NAME e2e.install
  COMMAND ${Python3_EXECUTABLE} -B -m unittest -v test_install
  WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
set_tests_properties(e2e.install PROPERTIES
  LABELS "e2e;package"
  TIMEOUT 120
  ENVIRONMENT "OSTRA_BUILD_DIR=${CMAKE_BINARY_DIR}")
