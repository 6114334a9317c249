# The kernel toolchain: SDK process runner and content-addressed kernel cache. It inspects the
# objects it compiles with the linker's object inspection (target "elf").
add_library(toolchain STATIC
  ${CMAKE_CURRENT_LIST_DIR}/process.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kernel_cache.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kernel_source.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cache_entry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/toolchain.cpp)
target_link_libraries(toolchain PUBLIC elf support OpenSSL::Crypto fmt::fmt-header-only)

if(BRELVANE_TESTS)
  # The fixture object a throwaway SDK's object tool prints.
  set(toolchain_fixture_object ${CMAKE_CURRENT_BINARY_DIR}/toolchain_kernel.o)
  add_custom_command(
    OUTPUT ${toolchain_fixture_object}
    COMMAND ${YAML2OBJ} ${CMAKE_CURRENT_LIST_DIR}/tests/fixtures/toolchain_kernel.yaml -o ${toolchain_fixture_object}
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/tests/fixtures/toolchain_kernel.yaml
    VERBATIM)
  add_custom_target(toolchain_fixtures DEPENDS ${toolchain_fixture_object})

  brelvane_test(toolchain_tests
    ${CMAKE_CURRENT_LIST_DIR}/tests/process_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/kernel_cache_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/toolchain_test.cpp
    LIBS toolchain testing_support)
  target_compile_definitions(toolchain_tests PRIVATE TOOLCHAIN_FIXTURE_OBJECT="${toolchain_fixture_object}")
  add_dependencies(toolchain_tests toolchain_fixtures)
endif()
