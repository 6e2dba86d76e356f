# The program Ostrapanel, in build/bin beside Ostragate.so: the application class and the restart
# question as a library (the tests drive the same code), the start, the version resource.
add_library(ostrapanel_app STATIC
  ${CMAKE_CURRENT_LIST_DIR}/COstrapanel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CRestartDlg.cpp)
# The version resource is object code that nothing refers to by name: every image linking the
# application gets it whole, as a resource of its own.
target_link_libraries(ostrapanel_app PUBLIC ostrapanel_core configtool_service settings_store
  INTERFACE $<TARGET_OBJECTS:ostrapanel_version_resource>)
add_dependencies(ostrapanel_app ostrapanel_version_resource)

add_executable(Ostrapanel ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(Ostrapanel PRIVATE ostrapanel_app)
