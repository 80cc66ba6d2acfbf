# Run after a unit test program links (tovrel_suite_tests): writes one add_test per suite of
# PROGRAM into OUT. A program that cannot list its tests fails the build, as a test that
# cannot be listed would fail it with gtest_discover_tests.
execute_process(COMMAND "${PROGRAM}" --gtest_list_tests
  OUTPUT_VARIABLE listing RESULT_VARIABLE status TIMEOUT 60 WORKING_DIRECTORY "${WORKDIR}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --gtest_list_tests failed (${status}):\n${listing}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(content "")
foreach(line IN LISTS lines)
  # A suite's line starts in the first column ("Suite." or "Prefix/Suite/0.  # TypeParam = …");
  # its tests follow indented.
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(suite "${CMAKE_MATCH_1}")
    if(suite MATCHES "^DISABLED_")
      continue()
    endif()
    string(APPEND content
      "add_test([==[${LABEL}/${suite}]==] [==[${PROGRAM}]==] [==[--gtest_filter=${suite}.*]==])\n"
      "set_tests_properties([==[${LABEL}/${suite}]==] PROPERTIES LABELS [==[${LABEL}]==] "
      "WORKING_DIRECTORY [==[${WORKDIR}]==])\n")
  endif()
endforeach()
file(WRITE "${OUT}.new" "${content}")
file(COPY_FILE "${OUT}.new" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.new")
