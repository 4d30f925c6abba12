# The build version of tolvek-cli: the first 12 hex digits of the source
# revision, "-", and the UTC build time as YYYYMMDDTHHMMSSZ, taken when the
# build is configured. The time honours SOURCE_DATE_EPOCH, so that a rebuild
# of the same revision can give the same binary; a source tree that is not a
# git checkout of its own gets "unknown" as its revision.
function(tolvek_build_version out source_dir)
  set(rev "unknown")
  find_program(TOLVEK_GIT git)
  if(TOLVEK_GIT)
    execute_process(COMMAND ${TOLVEK_GIT} rev-parse --show-toplevel --verify HEAD
      WORKING_DIRECTORY ${source_dir}
      OUTPUT_VARIABLE lines RESULT_VARIABLE rc ERROR_QUIET
      OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(rc EQUAL 0)
      string(REPLACE "\n" ";" lines "${lines}")
      list(LENGTH lines n)
      if(n EQUAL 2)
        list(GET lines 0 top)
        list(GET lines 1 head)
        # Only the tree's own checkout counts, not one that merely holds it.
        file(REAL_PATH "${top}" top)
        file(REAL_PATH "${source_dir}" src)
        if(top STREQUAL src AND head MATCHES "^[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]")
          string(SUBSTRING "${head}" 0 12 rev)
        endif()
      endif()
    endif()
  endif()
  string(TIMESTAMP when "%Y%m%dT%H%M%SZ" UTC)
  set(${out} "${rev}-${when}" PARENT_SCOPE)
endfunction()
