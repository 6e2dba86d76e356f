# ostractl, the configuration program's front end for the command line, in build/bin beside the
# deliverables: it reads config.xml from its own directory as they do. No Qt: it links the
# settings store, the service layer and the filter's decision, never the dialogs.
find_package(CLI11 CONFIG REQUIRED)
set(ctl ${CMAKE_CURRENT_LIST_DIR}/ostractl)
# explain runs the filter's own decision (ostragate_core), on the request as the Apache host reads
# it (its text rules, hosts/apache/HostText.cpp, which depend on nothing of Apache).
add_library(ostractl_core STATIC
  ${ctl}/CtlCheck.cpp
  ${ctl}/CtlExplain.cpp
  ${ctl}/CtlService.cpp
  ${ctl}/CtlSettings.cpp
  ${CMAKE_SOURCE_DIR}/hosts/apache/HostText.cpp)
target_link_libraries(ostractl_core PUBLIC configtool_service settings_store platform_service
  ostragate_core)
add_executable(ostractl ${ctl}/main.cpp)
target_link_libraries(ostractl PRIVATE ostractl_core CLI11::CLI11)
