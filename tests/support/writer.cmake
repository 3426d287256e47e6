# The Squish writer of the live-system tests (a tosser stand-in), its checker,
# and the squish_writer tool around both. Included from CMakeLists.txt after
# the core and drav_tests targets.
add_library(drav_test_writer STATIC
  tests/support/stand_in_io.cpp
  tests/support/squish_writer.cpp
  tests/support/squish_check.cpp
)
target_include_directories(drav_test_writer PUBLIC src tests)
target_link_libraries(drav_test_writer PUBLIC drav_builders core)
set_target_properties(drav_test_writer PROPERTIES UNITY_BUILD ON)

add_executable(squish_writer tests/tools/squish_writer_main.cpp)
target_link_libraries(squish_writer PRIVATE drav_test_writer)

if(TARGET drav_tests)
  target_link_libraries(drav_tests PRIVATE drav_test_writer)
  target_sources(drav_tests PRIVATE tests/support/squish_writer_test.cpp)
  set_source_files_properties(tests/support/squish_writer_test.cpp
                              PROPERTIES UNITY_GROUP packer_e2e)
  # Tests that run the tool beside drav start it from here; it is built with
  # them (all targets).
  target_compile_definitions(drav_tests PRIVATE
    SQUISH_WRITER_BINARY="$<TARGET_FILE:squish_writer>")
endif()

# The JAM tosser stand-in, its checker and its tool.
target_sources(drav_test_writer PRIVATE
  tests/support/jam_writer.cpp
  tests/support/jam_check.cpp
)
# Their helpers share names with the Squish writer's and checker's.
set_source_files_properties(tests/support/jam_writer.cpp tests/support/jam_check.cpp
                            PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
add_executable(jam_writer tests/tools/jam_writer_main.cpp)
target_link_libraries(jam_writer PRIVATE drav_test_writer)
if(TARGET drav_tests)
  target_sources(drav_tests PRIVATE tests/support/jam_writer_test.cpp)
  set_source_files_properties(tests/support/jam_writer_test.cpp
                              PROPERTIES UNITY_GROUP packer_e2e)
  target_compile_definitions(drav_tests PRIVATE
    JAM_WRITER_BINARY="$<TARGET_FILE:jam_writer>")
endif()
