# The desktop entry and the polkit action of the configuration program.
find_package(Python3 COMPONENTS Interpreter REQUIRED)
add_test(NAME configtool.desktop_data
  COMMAND ${Python3_EXECUTABLE} -B -m unittest -v test_desktop_data
  WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
