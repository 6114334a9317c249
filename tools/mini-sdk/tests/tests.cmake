# Tests of the assembler library and of the two programs run as processes.
find_program(LLVM_READELF NAMES llvm-readelf-14 llvm-readelf REQUIRED)
brelvane_test(mini_sdk_tests tests/assembler_test.cpp tests/tools_test.cpp LIBS mini_sdk testing_support)
target_compile_definitions(mini_sdk_tests PRIVATE
  POPC="$<TARGET_FILE:mini_popc>"
  POP_OBJDUMP="$<TARGET_FILE:mini_pop_objdump>"
  RUNTIME_SOURCE="${MINI_SDK_RUNTIME_SOURCE}"
  LLVM_READELF="${LLVM_READELF}")
add_dependencies(mini_sdk_tests mini_popc mini_pop_objdump)

# The objects read back by the linker's inspection and the runtime linked per tile.
brelvane_test(mini_sdk_link_tests tests/link_test.cpp LIBS mini_sdk elf runtime testing_support)
target_compile_definitions(mini_sdk_link_tests PRIVATE RUNTIME_SOURCE="${MINI_SDK_RUNTIME_SOURCE}")
