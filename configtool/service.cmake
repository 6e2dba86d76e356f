# The web service restart (without its dialog) and the version reader.
add_library(configtool_service STATIC
  ${CMAKE_CURRENT_LIST_DIR}/CService.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CVersionInfo.cpp)
target_link_libraries(configtool_service PUBLIC platform_service platform_version platform_text)

# The program's version resource, with the project's version (its classic form "1, 2, 0, 1" in
# FileVersion).
string(REPLACE "." ", " classic_version ${PROJECT_VERSION})
ostra_version_resource(ostrapanel_version_resource ID 1
  FILE_VERSION ${PROJECT_VERSION} PRODUCT_VERSION ${PROJECT_VERSION} FILE_TYPE app
  TRANSLATION 0x0800 1252
  TABLE 080004E4 STRINGS
    FileDescription "Ostragate for OWA Configuration"
    FileVersion "${classic_version}"
    InternalName Ostrapanel
    OriginalFilename Ostrapanel
    ProductName "Ostragate for OWA"
    ProductVersion ${PROJECT_VERSION})
