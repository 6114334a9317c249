# Building and serialising packages, ours against the official Cap'n Proto builder, and
# validation of the command's default package record.
add_executable(bench_package ${CMAKE_CURRENT_SOURCE_DIR}/package_write.cpp)
target_link_libraries(bench_package PRIVATE application_package package_capnp runtime benchmark::benchmark)
