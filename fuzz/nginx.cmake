# The gate with nginx's reading of the path as the server's: the sources and libraries of
# fuzz_gate (gate.cmake), with this fuzzer's own entry point and nginx's reading.
get_target_property(nginx_fuzz_sources fuzz_gate SOURCES)
list(FILTER nginx_fuzz_sources EXCLUDE REGEX "/GateFuzz\\.cpp$")
get_target_property(nginx_fuzz_libraries fuzz_gate LINK_LIBRARIES)
add_executable(fuzz_gate_nginx ${CMAKE_CURRENT_LIST_DIR}/gate/NginxReadingFuzz.cpp ${nginx_fuzz_sources}
  ${CMAKE_SOURCE_DIR}/tests/support/nginx/NginxPathReading.cpp)
target_compile_options(fuzz_gate_nginx PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
target_link_options(fuzz_gate_nginx PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_libraries(fuzz_gate_nginx PRIVATE ${nginx_fuzz_libraries})
