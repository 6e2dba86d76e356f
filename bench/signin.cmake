# The directory back end against a local slapd.
add_executable(bench_signin_ldap ${CMAKE_CURRENT_LIST_DIR}/LdapBench.cpp)
target_link_libraries(bench_signin_ldap PRIVATE signin_ldap slapd_test_server benchmark::benchmark)
# Smoke run only: it must start and finish; the figures come from running it by hand.
add_test(NAME bench_signin_ldap COMMAND bench_signin_ldap --benchmark_min_time=0.01)
set_tests_properties(bench_signin_ldap PROPERTIES LABELS bench TIMEOUT 120)

# The service's figures (bench/signin_bench.py): in the test command only as a smoke run with tiny
# sizes, a few seconds; the figures come from running it by hand.
find_package(Python3 COMPONENTS Interpreter REQUIRED)
add_test(NAME bench_signin_smoke
  COMMAND ${Python3_EXECUTABLE} -B ${CMAKE_CURRENT_LIST_DIR}/signin_bench.py --smoke)
set_tests_properties(bench_signin_smoke PROPERTIES LABELS bench TIMEOUT 60
  ENVIRONMENT "OSTRA_BIN_DIR=${CMAKE_BINARY_DIR}/bin")
