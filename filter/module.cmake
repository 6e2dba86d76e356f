# The filter module, build/bin/Ostragate.so: the filter class, its one global object and the two
# entry points. The version script keeps every other symbol out of the dynamic symbol table; a
# server loads it with dlopen, so no "lib" prefix.
add_library(Ostragate MODULE ${CMAKE_CURRENT_SOURCE_DIR}/FilterModule.cpp)
target_link_libraries(Ostragate PRIVATE platform_isapi_exports ostragate_core)
set_target_properties(Ostragate PROPERTIES
  PREFIX ""
  OUTPUT_NAME Ostragate
  SUFFIX ".so"
  LINK_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/ostragate.map)
target_link_options(Ostragate PRIVATE
  -Wl,--version-script=${CMAKE_CURRENT_SOURCE_DIR}/ostragate.map
  -Wl,--exclude-libs,ALL)
# Every symbol must resolve inside the module or its libraries: a server cannot load it otherwise.
# (Sanitizer runtimes supply their symbols from the program, so the check is left out there.)
if(NOT OSTRA_SANITIZE)
  target_link_options(Ostragate PRIVATE -Wl,-z,defs)
endif()
