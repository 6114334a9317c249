# The tile linker: object reader, inspection, reachability, placement, relocations and the link.
add_library(elf STATIC
  ${CMAKE_CURRENT_LIST_DIR}/object.cpp
  ${CMAKE_CURRENT_LIST_DIR}/inspect.cpp
  ${CMAKE_CURRENT_LIST_DIR}/reachability.cpp
  ${CMAKE_CURRENT_LIST_DIR}/placement.cpp
  ${CMAKE_CURRENT_LIST_DIR}/relocation.cpp
  ${CMAKE_CURRENT_LIST_DIR}/link.cpp)
target_link_libraries(elf PUBLIC support fmt::fmt-header-only PRIVATE ZLIB::ZLIB)

if(BRELVANE_TESTS)
  # Each YAML fixture becomes an object beside the test binary; a fixture may be turned into
  # several objects by yaml2obj macro definitions: linker_fixture(<object name> <yaml> [-DNAME=VALUE...]).
  set(LINKER_FIXTURE_DIR ${CMAKE_CURRENT_BINARY_DIR}/linker_fixtures)
  set(LINKER_FIXTURE_OBJECTS "")
  set(LINKER_FIXTURE_SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/fixtures)
  function(linker_fixture name yaml)
    set(output ${LINKER_FIXTURE_DIR}/${name}.o)
    set(input ${LINKER_FIXTURE_SOURCES}/${yaml}.yaml)
    add_custom_command(OUTPUT ${output}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${LINKER_FIXTURE_DIR}
      COMMAND ${YAML2OBJ} ${ARGN} ${input} -o ${output}
      DEPENDS ${input}
      COMMENT "yaml2obj ${name}"
      VERBATIM)
    set(LINKER_FIXTURE_OBJECTS ${LINKER_FIXTURE_OBJECTS} ${output} PARENT_SCOPE)
  endfunction()
  include(${CMAKE_CURRENT_LIST_DIR}/tests/fixtures/fixtures.cmake)
  add_custom_target(linker_fixtures DEPENDS ${LINKER_FIXTURE_OBJECTS})

  brelvane_test(linker_tests
    ${CMAKE_CURRENT_LIST_DIR}/tests/object_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/inspect_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/reachability_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/placement_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/relocation_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/link_test.cpp
    LIBS elf testing_support)
  add_dependencies(linker_tests linker_fixtures)
  target_compile_definitions(linker_tests PRIVATE LINKER_FIXTURE_DIR="${LINKER_FIXTURE_DIR}")
endif()
