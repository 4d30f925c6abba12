# Checks the build version made by version.cmake.
# -DMODULE=version.cmake -DSOURCE_DIR=<tree> -DEXPECT_TIME=<YYYYMMDDTHHMMSSZ>
# The revision must be the first 12 hex digits of the tree's own HEAD when the
# tree is a git checkout of its own, and "unknown" otherwise.
include(${MODULE})
tolvek_build_version(v ${SOURCE_DIR})

set(rev "unknown")
find_program(GIT git)
if(GIT AND EXISTS "${SOURCE_DIR}/.git")
  execute_process(COMMAND ${GIT} rev-parse HEAD WORKING_DIRECTORY ${SOURCE_DIR}
    OUTPUT_VARIABLE head OUTPUT_STRIP_TRAILING_WHITESPACE)
  string(SUBSTRING "${head}" 0 12 rev)
endif()
if(NOT v STREQUAL "${rev}-${EXPECT_TIME}")
  message(FATAL_ERROR "build version \"${v}\", expected \"${rev}-${EXPECT_TIME}\"")
endif()
message(STATUS "build version ${v}")
