# Run after a test program is built: lists its GoogleTest suites
# (`PROGRAM --gtest_list_tests`) and writes OUTPUT, a CTest script with one
# test per suite, named PREFIX.Suite (suites of different programs may share
# a name), that runs the program filtered to that suite, in
# WORKING_DIRECTORY, with TIMEOUT seconds.
#
# The listing names a suite on a line of its own ("Suite." or
# "Prefix/Suite/0.  # TypeParam = ..."); its tests follow, indented.
execute_process(COMMAND "${PROGRAM}" --gtest_list_tests
                OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE status
                TIMEOUT 60)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "Cannot list the tests of ${PROGRAM} (${status}):\n${listing}${errors}")
endif()
# Parameter comments may hold semicolons, CMake's list separator.
string(REPLACE ";" "," listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(script "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ ]+)\\.( |$)")
    set(suite "${CMAKE_MATCH_1}")
    set(test "${PREFIX}.${suite}")
    string(APPEND script
      "add_test([==[${test}]==] \"${PROGRAM}\" [==[--gtest_filter=${suite}.*]==])\n"
      "set_tests_properties([==[${test}]==] PROPERTIES"
      " WORKING_DIRECTORY \"${WORKING_DIRECTORY}\" TIMEOUT ${TIMEOUT})\n")
  endif()
endforeach()
if(script STREQUAL "")
  message(FATAL_ERROR "No test suite found in ${PROGRAM}")
endif()
file(WRITE "${OUTPUT}" "${script}")
