# The file answer: included by engine/CMakeLists.txt after the engine target exists.
#
# engine_files holds the static-file rules (names, validators, ranges, gzip twins, content
# types) apart from the engine, so their tests need no reactor.

# The content-type table is generated from the system's media-types list at build time.
set(ENGINE_MIME_TYPES /etc/mime.types CACHE FILEPATH "mime.types file the content-type table is made from")
add_executable(content_types_gen ${CMAKE_CURRENT_LIST_DIR}/tools/content_types_gen.cpp)
set(content_types_table_dir ${CMAKE_CURRENT_BINARY_DIR}/generated)
add_custom_command(
  OUTPUT ${content_types_table_dir}/content_types_table.inc
  COMMAND ${CMAKE_COMMAND} -E make_directory ${content_types_table_dir}
  COMMAND content_types_gen ${ENGINE_MIME_TYPES} ${content_types_table_dir}/content_types_table.inc
  DEPENDS content_types_gen ${ENGINE_MIME_TYPES}
  COMMENT "Generating the content-type table from ${ENGINE_MIME_TYPES}"
  VERBATIM)

add_library(engine_files STATIC
  ${CMAKE_CURRENT_LIST_DIR}/src/accept_encoding.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/content_types.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/entity_tag.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/file_answer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/file_name.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/imf_date.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/range_header.cpp
  ${content_types_table_dir}/content_types_table.inc)
target_include_directories(engine_files
  PUBLIC ${CMAKE_CURRENT_LIST_DIR}/src
  PRIVATE ${content_types_table_dir})
set_target_properties(engine_files PROPERTIES POSITION_INDEPENDENT_CODE ON)

if(TARGET engine)
  target_link_libraries(engine PRIVATE engine_files)
endif()

# Unit tests of the file answer, straight on answer_file and the header readers.
add_executable(engine_files_tests
  ${CMAKE_CURRENT_LIST_DIR}/tests/files/content_types_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/files/file_answer_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/files/header_readers_test.cpp)
target_link_libraries(engine_files_tests PRIVATE engine_files testkit GTest::gtest_main)
gtest_discover_tests(engine_files_tests DISCOVERY_TIMEOUT 30)

# End-to-end tests over loopback through the engine's test server (defined in tests/; target
# names resolve when the build is generated).
add_executable(engine_files_serving_tests ${CMAKE_CURRENT_LIST_DIR}/tests/files/file_serving_test.cpp)
target_link_libraries(engine_files_serving_tests PRIVATE testkit GTest::gtest_main)
target_compile_definitions(engine_files_serving_tests
  PRIVATE ENGINE_TEST_SERVER="$<TARGET_FILE:engine_test_server>")
add_dependencies(engine_files_serving_tests engine_test_server)
gtest_discover_tests(engine_files_serving_tests DISCOVERY_TIMEOUT 30)
