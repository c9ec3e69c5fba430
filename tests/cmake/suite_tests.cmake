# Read by ctest (tests/CMakeLists.txt names it for each test program): one
# ctest test per gtest suite of `program`, running the suite's tests that
# `filter` leaves in one process. The start of a sanitized test program
# costs more than most unit tests, so a process per test would spend most
# of the quick loop starting programs. The list is made again whenever the
# program is newer than it.
#
# Set by the including file: program, filter (a gtest filter, may be
# empty), list (the file of ctest commands), dir (the working folder),
# props (set_tests_properties arguments, bracket-quoted).
if(NOT EXISTS "${list}" OR "${program}" IS_NEWER_THAN "${list}")
  if(NOT EXISTS "${program}")
    message(WARNING "no test program ${program}")
    return()
  endif()
  # An empty gtest filter keeps no test at all: no filter means every test.
  if(filter STREQUAL "")
    set(filter "*")
  endif()
  execute_process(COMMAND "${program}" --gtest_list_tests "--gtest_filter=${filter}"
    WORKING_DIRECTORY "${dir}" OUTPUT_VARIABLE listing RESULT_VARIABLE status TIMEOUT 60)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${program} --gtest_list_tests failed (${status})")
  endif()
  # The tests of this run are those the filter keeps, minus its negative part
  # (it follows the first "-"), which each suite's run keeps out too.
  set(negative "")
  string(FIND "${filter}" "-" dash)
  if(dash GREATER -1)
    string(SUBSTRING "${filter}" ${dash} -1 negative)
  endif()
  string(REPLACE "\n" ";" lines "${listing}")
  set(commands "")
  foreach(line IN LISTS lines)
    # A suite's line starts in the first column and ends its name with ".".
    if(line MATCHES "^([^ .#][^ .]*)\\.")
      set(suite "${CMAKE_MATCH_1}")
      string(APPEND commands
        "add_test([==[${suite}.*]==] [==[${program}]==] [==[--gtest_filter=${suite}.*${negative}]==] [==[--gtest_brief=1]==])\n"
        "set_tests_properties([==[${suite}.*]==] PROPERTIES WORKING_DIRECTORY [==[${dir}]==] ${props})\n")
    endif()
  endforeach()
  # A program whose tests all fall out of the list would pass unseen.
  if(commands STREQUAL "")
    message(FATAL_ERROR "${program} lists no test for the filter '${filter}'")
  endif()
  file(WRITE "${list}" "${commands}")
endif()
include("${list}")
