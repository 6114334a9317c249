# Emission of one tile's program: the command's two-word program, and large programs with every
# kind of step and host phase to show that the cost grows linearly with the steps.
add_executable(bench_codegen ${CMAKE_CURRENT_SOURCE_DIR}/codegen_emit.cpp)
target_link_libraries(bench_codegen PRIVATE codegen benchmark::benchmark)
