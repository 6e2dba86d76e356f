# Text and digest utilities on cookie-sized texts.
add_executable(bench_text_utils ${CMAKE_CURRENT_LIST_DIR}/TextUtilsBench.cpp)
target_link_libraries(bench_text_utils PRIVATE ostragate_text benchmark::benchmark)
# Smoke run only: it must start and finish; the figures come from running it by hand.
# (libbenchmark 1.7 takes the minimum time as plain seconds, without a unit.)
add_test(NAME bench_text_utils COMMAND bench_text_utils --benchmark_min_time=0.01)
set_tests_properties(bench_text_utils PROPERTIES LABELS bench)
