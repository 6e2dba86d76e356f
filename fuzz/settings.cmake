# Load (and a Save/Load round trip) on arbitrary config.xml bytes. The store's own sources are
# compiled into the fuzzer so that they carry its coverage instrumentation.
set(store_dir ${CMAKE_SOURCE_DIR}/settings)
set(xml_dir ${CMAKE_SOURCE_DIR}/platform/xml)
find_package(pugixml CONFIG REQUIRED)
add_executable(fuzz_settings_load
  ${CMAKE_CURRENT_LIST_DIR}/SettingsFuzz.cpp
  ${store_dir}/CSettings.cpp ${store_dir}/CLocalSettings.cpp ${store_dir}/SettingKeys.cpp
  ${store_dir}/AddressEntry.cpp ${store_dir}/RevokedSessions.cpp ${store_dir}/SettingList.cpp
  ${xml_dir}/ComError.cpp ${xml_dir}/AtomicFile.cpp ${xml_dir}/XmlDocument.cpp)
target_compile_options(fuzz_settings_load PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
target_link_options(fuzz_settings_load PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_libraries(fuzz_settings_load PRIVATE platform_text platform_base pugixml::pugixml)
