# The stand-in assembler: the bundled runtime (what every build compiles on a cache miss), and a
# large generated source to show that the cost grows linearly with the lines.
add_executable(bench_minisdk ${CMAKE_CURRENT_SOURCE_DIR}/minisdk_assemble.cpp)
target_link_libraries(bench_minisdk PRIVATE mini_sdk benchmark::benchmark)
target_compile_definitions(bench_minisdk PRIVATE MINISDK_BENCH_SOURCE="${PROJECT_SOURCE_DIR}/device/static_runtime.S")
