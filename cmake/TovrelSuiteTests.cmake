# tovrel_suite_tests(<target> LABEL <label>): registers each GoogleTest suite of a unit test
# program as one CTest test, "<label>/<Suite>", which runs that suite's tests in one process.
# A unit test costs a few milliseconds; starting a sanitizer-built program and the fixture a
# suite shares (SharedVaultTest's vault and its key derivation) cost a second or more, and one
# process per test paid that thousands of times. The suites are listed after each link, as
# gtest_discover_tests lists tests. `ctest -R <Suite>` still picks a suite; one test alone runs
# as `<program> --gtest_filter=<Suite>.<Test>`.
set(TOVREL_SUITE_LIST_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/TovrelSuiteList.cmake")

function(tovrel_suite_tests target)
  cmake_parse_arguments(TS "" "LABEL" "" ${ARGN})
  set(tests_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake")
  add_custom_command(TARGET ${target} POST_BUILD
    BYPRODUCTS "${tests_file}"
    COMMAND "${CMAKE_COMMAND}" -D "PROGRAM=$<TARGET_FILE:${target}>" -D "OUT=${tests_file}"
            -D "LABEL=${TS_LABEL}" -D "WORKDIR=${CMAKE_CURRENT_BINARY_DIR}" -P "${TOVREL_SUITE_LIST_SCRIPT}"
    VERBATIM)
  file(WRITE "${include_file}"
    "if(EXISTS \"${tests_file}\")\n"
    "  include(\"${tests_file}\")\n"
    "else()\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
