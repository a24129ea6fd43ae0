# cmake -DMODE=clear|check -DDIR=<build directory> -DBUILD=<name> -P sanitizer_reports.cmake
#
# The reports of a sanitized build: every process's AddressSanitizer and
# UndefinedBehaviorSanitizer report lands in a file of its own,
# DIR/sanitizer-asan.PID or DIR/sanitizer-ubsan.PID (the test presets'
# ASAN_OPTIONS and UBSAN_OPTIONS log_path). "clear" removes those of an
# earlier run; "check" shows every report of this one and fails when there
# is any, whatever exit status it caused, and appends the number of findings
# to $KVS_FIGURES when that is set.

cmake_minimum_required(VERSION 3.25)

if(NOT DIR OR NOT BUILD OR NOT MODE MATCHES "^(clear|check)$")
  message(FATAL_ERROR "usage: cmake -DMODE=clear|check -DDIR=<dir> -DBUILD=<name> -P sanitizer_reports.cmake")
endif()

file(GLOB reports "${DIR}/sanitizer-asan.*" "${DIR}/sanitizer-ubsan.*")
if(MODE STREQUAL "clear")
  if(reports)
    file(REMOVE ${reports})
  endif()
  return()
endif()

set(findings 0)
foreach(report IN LISTS reports)
  file(READ "${report}" text)
  message("--- ${report}\n${text}")
  file(STRINGS "${report}" found REGEX "ERROR: (Address|Leak)Sanitizer|runtime error:")
  list(LENGTH found count)
  math(EXPR findings "${findings} + ${count}")
endforeach()
if(DEFINED ENV{KVS_FIGURES} AND NOT "$ENV{KVS_FIGURES}" STREQUAL "")
  file(APPEND "$ENV{KVS_FIGURES}"
    "sanitizer findings (ASan, UBSan, LeakSanitizer), ${BUILD} build: ${findings}\n")
endif()
list(LENGTH reports count)
if(count GREATER 0)
  message(FATAL_ERROR "${count} sanitizer reports in ${DIR}, ${findings} findings")
endif()
message("no sanitizer report in ${DIR}")
