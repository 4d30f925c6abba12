# Fails when a program holds code of a test library: no function or object
# of the project (namespace tolvek) that a test library defines, and that no
# product library defines as well, may be defined in the program. Only
# strong global symbols count; the same inline function from a shared
# header may be in both kinds of library (on Windows as a strong symbol).
# As a check of the check, each library in PRODUCT_LIBS must have put at
# least one of its symbols into the program.
#
#   cmake -DNM=<nm> -DPROGRAM=<file> -DTEST_LIBS=<a|b> -DPRODUCT_LIBS=<c|d>
#         -P check_no_test_code.cmake
string(REPLACE "|" ";" TEST_LIBS "${TEST_LIBS}")
string(REPLACE "|" ";" PRODUCT_LIBS "${PRODUCT_LIBS}")

# The strong global symbols of the project that nm reports defined in file.
function(strong_symbols file out)
  execute_process(COMMAND ${NM} --defined-only -g -P ${file}
                  OUTPUT_VARIABLE text ERROR_VARIABLE err RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${file}: ${err}")
  endif()
  # POSIX format: "name type value [size]" a line; an archive adds header
  # lines "lib.a[member.o]:".
  string(REGEX MATCHALL "(^|\n)[^ \n]*6tolvek[^ \n]* [TDBR]( |\n|$)" lines "${text}")
  set(names "")
  foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    string(REGEX REPLACE " [TDBR]$" "" name "${line}")
    list(APPEND names "${name}")
  endforeach()
  list(REMOVE_DUPLICATES names)
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

# How many names a and b have in common.
function(count_shared a b out)
  set(all ${${a}} ${${b}})
  list(REMOVE_DUPLICATES all)
  list(LENGTH ${a} na)
  list(LENGTH ${b} nb)
  list(LENGTH all nall)
  math(EXPR shared "${na} + ${nb} - ${nall}")
  set(${out} ${shared} PARENT_SCOPE)
endfunction()

strong_symbols(${PROGRAM} program)
list(LENGTH program program_count)
if(program_count EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} shows no symbols of the project (stripped?); nothing can be checked")
endif()

set(product_all "")
foreach(lib IN LISTS PRODUCT_LIBS)
  strong_symbols(${lib} product)
  count_shared(program product shared)
  if(shared EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} holds none of the symbols of ${lib}: the check cannot see what is linked")
  endif()
  list(APPEND product_all ${product})
endforeach()

set(failed "")
foreach(lib IN LISTS TEST_LIBS)
  strong_symbols(${lib} test)
  list(LENGTH test test_count)
  if(test_count EQUAL 0)
    message(FATAL_ERROR "${lib} shows no symbols of the project; nothing can be checked")
  endif()
  if(product_all)
    list(REMOVE_ITEM test ${product_all})
  endif()
  count_shared(program test shared)
  if(shared EQUAL 0)
    message(STATUS "${lib}: none of its symbols is in ${PROGRAM}")
    continue()
  endif()
  foreach(name IN LISTS test)
    list(FIND program "${name}" at)
    if(at GREATER_EQUAL 0)
      list(APPEND failed "${name} (from ${lib})")
    endif()
  endforeach()
endforeach()
if(failed)
  list(JOIN failed "\n  " shown)
  message(FATAL_ERROR "${PROGRAM} holds test code:\n  ${shown}")
endif()
