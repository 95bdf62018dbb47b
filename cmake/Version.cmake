# The version of kelvox: the project's version, then "+git", the number of
# commits and the commit it was built from ("0.1.0+git512.g266d84f"), or the
# project's version alone outside a git work tree. A Debian version too: it
# sorts by commit count, and carries no dash (a native package).
#
# Sets KELVOX_VERSION (the package, the change log and the tests use it)
# and the library kelvox_version of KelvoxVersion()
# (src/simulator/common/version.h). A commit or a checkout writes HEAD's
# log, which makes the build configure again: the version always names the
# commit built.
find_package(Git QUIET)
set(KELVOX_VERSION ${PROJECT_VERSION})
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-list --count HEAD
                  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE count
                  RESULT_VARIABLE count_failed OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=7 HEAD
                  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE commit
                  RESULT_VARIABLE commit_failed OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --absolute-git-dir
                  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE git_dir
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT count_failed AND NOT commit_failed)
    set(KELVOX_VERSION "${PROJECT_VERSION}+git${count}.g${commit}")
  endif()
  if(EXISTS ${git_dir}/logs/HEAD)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${git_dir}/logs/HEAD)
  endif()
endif()

file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/version.cpp CONTENT
"// Written by cmake/Version.cmake.
#include \"simulator/common/version.h\"

std::string_view kelvox::sim::KelvoxVersion() { return \"@KELVOX_VERSION@\"; }
" @ONLY)
add_library(kelvox_version STATIC ${CMAKE_BINARY_DIR}/generated/version.cpp)
target_include_directories(kelvox_version PRIVATE ${CMAKE_SOURCE_DIR}/src)
