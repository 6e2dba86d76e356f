# The directory back end against a local slapd.
add_executable(bench_signin_ldap ${CMAKE_CURRENT_LIST_DIR}/LdapBench.cpp)
target_link_libraries(bench_signin_ldap PRIVATE signin_ldap slapd_test_server benchmark::benchmark)
# Smoke run only: it must start and finish; the figures come from running it by hand.
add_test(NAME bench_signin_ldap COMMAND bench_signin_ldap --benchmark_min_time=0.01)
set_tests_properties(bench_signin_ldap PROPERTIES LABELS bench TIMEOUT 120)
