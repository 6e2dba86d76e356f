# The request gate through the test host: ns and heap allocations per request.
add_executable(bench_gate ${CMAKE_CURRENT_LIST_DIR}/gate/GateBench.cpp)
target_link_libraries(bench_gate PRIVATE ostragate_core settings_store isapi_testhost platform_crypto OpenSSL::Crypto
  benchmark::benchmark)
# Smoke run only: it must start and finish; the figures come from running it by hand.
# (libbenchmark 1.7 takes the minimum time as plain seconds, without a unit.)
add_test(NAME bench_gate COMMAND bench_gate --benchmark_min_time=0.01)
set_tests_properties(bench_gate PROPERTIES LABELS bench)
