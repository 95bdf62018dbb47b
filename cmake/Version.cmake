# The version of kelvox: the project's version, then "+git", the number of
# commits and the commit it was built from ("0.1.0+git512.g266d84f"), or the
# project's version alone outside a git work tree. A Debian version too: it
# sorts by commit count, and carries no dash (a native package).
#
# kelvox_version_text(out source_dir project_version) computes it; the
# target kelvox_version is the library of KelvoxVersion()
# (src/simulator/common/version.h), its source written again at each build
# when the commit has changed, so `kelvox version` names the commit built.
function(kelvox_version_text out source_dir project_version)
  find_package(Git QUIET)
  set(text ${project_version})
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-list --count HEAD
                    WORKING_DIRECTORY ${source_dir} OUTPUT_VARIABLE count
                    RESULT_VARIABLE count_failed OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=7 HEAD
                    WORKING_DIRECTORY ${source_dir} OUTPUT_VARIABLE commit
                    RESULT_VARIABLE commit_failed OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(NOT count_failed AND NOT commit_failed)
      set(text "${project_version}+git${count}.g${commit}")
    endif()
  endif()
  set(${out} ${text} PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  # cmake -D SOURCE_DIR=... -D PROJECT_VERSION=... -D OUTPUT=... -P Version.cmake
  kelvox_version_text(version ${SOURCE_DIR} ${PROJECT_VERSION})
  string(CONCAT content "// Written by cmake/Version.cmake at build time.\n"
         "#include \"simulator/common/version.h\"\n\n"
         "std::string_view kelvox::sim::KelvoxVersion() { return \"${version}\"\; }\n")
  if(EXISTS ${OUTPUT})
    file(READ ${OUTPUT} old)
  endif()
  if(NOT old STREQUAL content)
    file(WRITE ${OUTPUT} ${content})
  endif()
  return()
endif()

kelvox_version_text(KELVOX_VERSION ${CMAKE_SOURCE_DIR} ${PROJECT_VERSION})
set(version_source ${CMAKE_BINARY_DIR}/generated/version.cpp)
add_custom_target(kelvox_version_source
  COMMAND ${CMAKE_COMMAND} -D SOURCE_DIR=${CMAKE_SOURCE_DIR} -D PROJECT_VERSION=${PROJECT_VERSION}
          -D OUTPUT=${version_source} -P ${CMAKE_CURRENT_LIST_DIR}/Version.cmake
  BYPRODUCTS ${version_source}
  COMMENT "Version of the commit built"
  VERBATIM)
add_library(kelvox_version STATIC ${version_source})
add_dependencies(kelvox_version kelvox_version_source)
target_include_directories(kelvox_version PRIVATE ${CMAKE_SOURCE_DIR}/src)
