# The cost of a kernel cache hit for the bundled runtime compiled by the stand-in SDK: the key
# (one source read, two canonicalisations, two metadata queries) and the inspection of the
# cached object, which is all a hit does.
add_executable(bench_toolchain ${CMAKE_CURRENT_SOURCE_DIR}/toolchain_cache_hit.cpp)
target_link_libraries(bench_toolchain PRIVATE toolchain benchmark::benchmark)
target_compile_definitions(bench_toolchain PRIVATE
  TOOLCHAIN_BENCH_SDK="$<TARGET_FILE_DIR:mini_popc>/.."
  TOOLCHAIN_BENCH_SOURCE="${PROJECT_SOURCE_DIR}/device/static_runtime.S")
add_dependencies(bench_toolchain mini_popc mini_pop_objdump)
