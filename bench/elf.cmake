# The tile linker: a full link of an object shaped like the static runtime and of a heavy one,
# beside LLVM's ELF reader merely opening the same objects and walking their sections, symbols
# and relocations; and the link's growth with the number of relocations.
find_package(LLVM 14 CONFIG PATHS /usr/lib/llvm-14/lib/cmake/llvm NO_DEFAULT_PATH)
add_executable(bench_elf ${CMAKE_CURRENT_SOURCE_DIR}/elf_link.cpp ${CMAKE_CURRENT_SOURCE_DIR}/elf_objects.cpp)
target_link_libraries(bench_elf PRIVATE elf runtime benchmark::benchmark)
if(LLVM_FOUND)
  target_sources(bench_elf PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/elf_llvm_walk.cpp)
  # LLVM's headers are not written for our warning set.
  target_include_directories(bench_elf SYSTEM PRIVATE ${LLVM_INCLUDE_DIRS})
  target_compile_definitions(bench_elf PRIVATE ELF_BENCH_WITH_LLVM ${LLVM_DEFINITIONS})
  target_link_libraries(bench_elf PRIVATE LLVMObject LLVMSupport)
endif()
