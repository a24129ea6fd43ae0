# cmake -DTSV=<expected_settings.tsv> -DOUT=<header> -P expected_settings.cmake
#
# Writes the C++ form of the hand-written table of expected settings: two
# constexpr arrays, expected_common_settings and expected_channel_settings,
# in the order of the table's rows, so that their sizes are compile-time
# facts. A row that is not what the table's head describes stops the build
# with the line that is wrong.

cmake_minimum_required(VERSION 3.25)

if(NOT TSV OR NOT OUT)
  message(FATAL_ERROR "usage: cmake -DTSV=<table> -DOUT=<header> -P expected_settings.cmake")
endif()

file(READ "${TSV}" text)
# The table is split as a CMake list of lines, then of fields, where a ";"
# or a bracket would split or join them silently: they are set aside first,
# and a row that holds one is refused below (comments may hold anything).
string(REPLACE ";" "<semicolon>" text "${text}")
string(REPLACE "[" "<bracket>" text "${text}")
string(REPLACE "]" "<bracket>" text "${text}")
string(REPLACE "\r" "" text "${text}")
string(REPLACE "\n" ";" lines "${text}")

set(types_int G_TYPE_INT)
set(types_boolean G_TYPE_BOOLEAN)
set(types_string G_TYPE_STRING)
set(rows_common "")
set(rows_channel "")
set(masters "")
set(targets_common "")
set(targets_channel "")
set(number 0)
foreach(line IN LISTS lines)
  math(EXPR number "${number} + 1")
  if(line STREQUAL "" OR line MATCHES "^#")
    continue()
  endif()
  set(where "${TSV}:${number}: ")
  if(line MATCHES "<semicolon>|<bracket>|[\\\"]")
    message(FATAL_ERROR "${where}a row may hold no semicolon, bracket, backslash or quote")
  endif()
  string(REPLACE "\t" ";" fields "${line}")
  list(LENGTH fields count)
  if(NOT count EQUAL 6)
    message(FATAL_ERROR "${where}${count} tab-separated columns, not 6: ${line}")
  endif()
  list(GET fields 0 group)
  list(GET fields 1 master)
  list(GET fields 2 target)
  list(GET fields 3 type)
  list(GET fields 4 value1)
  list(GET fields 5 value2)

  if(NOT group MATCHES "^(common|channel)$")
    message(FATAL_ERROR "${where}group \"${group}\" is neither common nor channel")
  endif()
  if(NOT master MATCHES "^[A-Za-z][A-Za-z0-9]*$")
    message(FATAL_ERROR "${where}\"${master}\" is not a master key (letters and digits)")
  endif()
  if(NOT target MATCHES "^[a-z][a-z0-9]*(-[a-z0-9]+)*$")
    message(FATAL_ERROR "${where}\"${target}\" is not a target key (lower case, hyphenated)")
  endif()
  if(NOT DEFINED types_${type})
    message(FATAL_ERROR "${where}type \"${type}\" is not int, boolean or string")
  endif()
  if(master IN_LIST masters)
    message(FATAL_ERROR "${where}master key ${master} has a row already")
  endif()
  list(APPEND masters ${master})
  if(target IN_LIST targets_${group})
    message(FATAL_ERROR "${where}target key ${target} has a row of group ${group} already")
  endif()
  list(APPEND targets_${group} ${target})

  # "-" is no value, for both channels or for neither.
  if(value1 STREQUAL "-" OR value2 STREQUAL "-")
    if(NOT value1 STREQUAL value2)
      message(FATAL_ERROR "${where}a value for one channel only")
    endif()
    set(values "nullptr, nullptr")
  else()
    foreach(value IN ITEMS "${value1}" "${value2}")
      if(value STREQUAL "")
        message(FATAL_ERROR "${where}an empty value (\"-\" is no value)")
      elseif(type STREQUAL "int" AND NOT value MATCHES "^-?[0-9]+$")
        message(FATAL_ERROR "${where}value \"${value}\" of ${master} is not an integer")
      elseif(type STREQUAL "boolean" AND NOT value MATCHES "^(true|false)$")
        message(FATAL_ERROR "${where}value \"${value}\" of ${master} is not true or false")
      elseif(NOT value MATCHES "^[!-~]+$")
        message(FATAL_ERROR "${where}value \"${value}\" of ${master}: printable ASCII, no spaces")
      endif()
    endforeach()
    set(values "\"${value1}\", \"${value2}\"")
  endif()
  string(APPEND rows_${group}
    "    {\"${master}\", \"${target}\", ${types_${type}}, {${values}}},\n")
endforeach()

if(rows_common STREQUAL "" OR rows_channel STREQUAL "")
  message(FATAL_ERROR "${TSV}: no row of group common or of group channel")
endif()

set(header "// Written by tests/support/expected_settings.cmake from expected_settings.tsv,
// at every build where the table changed: edit the table, not this file.
#pragma once

// clang-format off
inline constexpr ExpectedSetting expected_common_settings[] = {
${rows_common}};

inline constexpr ExpectedSetting expected_channel_settings[] = {
${rows_channel}};
// clang-format on
")
# Rewritten only when it changes, so that an unchanged table rebuilds nothing.
set(old "")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL header)
  file(WRITE "${OUT}" "${header}")
endif()
