# The request gate: the path normalizer against a plain reference, and the whole gate through
# the test host. The gate's own sources are compiled into the fuzzers so that they carry the
# coverage instrumentation.
set(gate_filter_dir ${CMAKE_SOURCE_DIR}/filter)
add_executable(fuzz_request_path ${CMAKE_CURRENT_LIST_DIR}/gate/RequestPathFuzz.cpp ${gate_filter_dir}/RequestPath.cpp)
target_compile_options(fuzz_request_path PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
target_link_options(fuzz_request_path PRIVATE -fsanitize=fuzzer,address,undefined)

add_executable(fuzz_gate ${CMAKE_CURRENT_LIST_DIR}/gate/GateFuzz.cpp
  ${gate_filter_dir}/RequestPath.cpp ${gate_filter_dir}/COstragate.cpp ${gate_filter_dir}/SessionCookie.cpp
  ${gate_filter_dir}/GateDecision.cpp ${gate_filter_dir}/GateConfig.cpp ${gate_filter_dir}/PathScreen.cpp)
target_compile_options(fuzz_gate PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
target_link_options(fuzz_gate PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_libraries(fuzz_gate PRIVATE ostragate_core settings_store isapi_testhost platform_crypto)

# The gate's decision alone, without a host.
add_executable(fuzz_gate_decision ${CMAKE_CURRENT_LIST_DIR}/gate/DecisionFuzz.cpp
  ${gate_filter_dir}/RequestPath.cpp ${gate_filter_dir}/SessionCookie.cpp ${gate_filter_dir}/GateDecision.cpp
  ${gate_filter_dir}/GateConfig.cpp ${gate_filter_dir}/PathScreen.cpp)
target_compile_options(fuzz_gate_decision PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
target_link_options(fuzz_gate_decision PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_libraries(fuzz_gate_decision PRIVATE ostragate_cookie settings_store OpenSSL::Crypto)
