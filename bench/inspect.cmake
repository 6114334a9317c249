# The host model of `brelvane-inspect --run`: modelled instructions per second on a tile that
# loops, and the cost of a whole tile of the default package, reset included.
add_executable(bench_inspect ${CMAKE_CURRENT_SOURCE_DIR}/inspect_run.cpp)
target_link_libraries(bench_inspect PRIVATE inspect benchmark::benchmark)
