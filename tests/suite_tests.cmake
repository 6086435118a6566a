# Writes the CTest file of a test binary with one test per suite: each
# runs the binary with --gtest_filter=SUITE.* and is named TEST_PREFIX and
# the suite's name. Run after each link (cmake -P) with TEST_EXECUTABLE,
# TEST_PREFIX, TEST_WORKING_DIR, TEST_ENVIRONMENT (may be empty) and
# CTEST_FILE set.
execute_process(COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
                WORKING_DIRECTORY "${TEST_WORKING_DIR}"
                TIMEOUT 60
                OUTPUT_VARIABLE listing
                ERROR_VARIABLE errors
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE "${CTEST_FILE}")
  message(FATAL_ERROR "${TEST_EXECUTABLE} --gtest_list_tests failed (${status}):\n"
                      "${listing}${errors}")
endif()
# The listing is read line by line; a semicolon in a parameter's printed
# value stays in its line.
string(REPLACE [[;]] [[\;]] listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
foreach(line IN LISTS lines)
  # A suite's line starts in the first column: "Suite." or "Suite.  # TypeParam = ...";
  # its cases follow, indented.
  if(line MATCHES "^([^ #][^ ]*)\\.( |$)")
    set(suite "${CMAKE_MATCH_1}")
    list(APPEND suites "${suite}")
    set(cases_${suite} 0)
  elseif(line MATCHES "^  [^ ]" AND DEFINED suite)
    math(EXPR cases_${suite} "${cases_${suite}} + 1")
  endif()
endforeach()
# A fresh build has no measured costs: the suites of more cases start first.
set(content "")
foreach(suite IN LISTS suites)
  set(name "${TEST_PREFIX}${suite}")
  string(APPEND content
         "add_test([==[${name}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${suite}.*]==])\n"
         "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${TEST_WORKING_DIR}]==]"
         " ENVIRONMENT [==[${TEST_ENVIRONMENT}]==] COST ${cases_${suite}})\n")
endforeach()
file(WRITE "${CTEST_FILE}" "${content}")
