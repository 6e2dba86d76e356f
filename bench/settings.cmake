# Reading and writing config.xml.
add_executable(bench_settings ${CMAKE_CURRENT_LIST_DIR}/SettingsBench.cpp)
target_link_libraries(bench_settings PRIVATE settings_store benchmark::benchmark)
# Smoke run only: it must start and finish; the figures come from running it by hand.
# (libbenchmark 1.7 takes the minimum time as plain seconds, without a unit.)
add_test(NAME bench_settings COMMAND bench_settings --benchmark_min_time=0.01)
set_tests_properties(bench_settings PROPERTIES LABELS bench)
