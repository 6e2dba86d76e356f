# The settings model and the reader and writer of config.xml.
add_library(settings_store STATIC
  ${CMAKE_CURRENT_LIST_DIR}/CSettings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CLocalSettings.cpp)
target_link_libraries(settings_store PUBLIC settings_base platform_xml platform_text)
target_sources(settings_store PRIVATE ${CMAKE_CURRENT_LIST_DIR}/SettingKeys.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SettingList.cpp
  ${CMAKE_CURRENT_LIST_DIR}/AddressEntry.cpp)
