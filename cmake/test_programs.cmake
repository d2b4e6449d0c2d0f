# What the tests of a configured build run, read from the test files CMake
# wrote there, so that a build can make exactly those programs and no more:
#   cmake -DBUILD=<folder> [-DLABEL_EXCLUDE=<label>] [-DNAME_EXCLUDE=<regex>] -P test_programs.cmake
# Prints "test <name>" for each test that ctest -LE <label> -E <regex> runs,
# then "program <path>" (relative to the build folder) for each file of the
# build that one of them runs, once. Works before anything is built. A test
# list that gtest_discover_tests fills when ctest runs is refused: what it
# holds is only known once its program is built and asked.
cmake_minimum_required(VERSION 3.25)
if(NOT BUILD OR NOT EXISTS ${BUILD}/CTestTestfile.cmake)
  message(FATAL_ERROR "test-programs: ${BUILD} is no configured build folder (give -DBUILD=)")
endif()
get_filename_component(BUILD ${BUILD} ABSOLUTE)

# The test files' own commands, noting each test's arguments and labels.
function(add_test name)
  set_property(GLOBAL APPEND PROPERTY corvane_tests ${name})
  set_property(GLOBAL PROPERTY "corvane_args_${name}" "${ARGN}")
endfunction()
function(set_tests_properties)
  cmake_parse_arguments(P "" "" "PROPERTIES" ${ARGN})
  set(key "")
  foreach(item ${P_PROPERTIES})
    if(key STREQUAL "")
      set(key ${item})
      continue()
    endif()
    if(key STREQUAL "LABELS")
      foreach(name ${P_UNPARSED_ARGUMENTS})
        set_property(GLOBAL APPEND PROPERTY "corvane_labels_${name}" ${item})
      endforeach()
    endif()
    set(key "")
  endforeach()
endfunction()
function(subdirs dir)
  _include(${CMAKE_CURRENT_LIST_DIR}/${dir}/CTestTestfile.cmake)
endfunction()
function(include file)
  message(FATAL_ERROR "test-programs: ${CMAKE_CURRENT_LIST_FILE} lists tests found only when ctest runs "
                      "(${file}); register that program with add_test in this build")
endfunction()

_include(${BUILD}/CTestTestfile.cmake)

get_property(tests GLOBAL PROPERTY corvane_tests)
set(programs "")
set(out "")
foreach(name ${tests})
  get_property(labels GLOBAL PROPERTY "corvane_labels_${name}")
  if(LABEL_EXCLUDE AND LABEL_EXCLUDE IN_LIST labels)
    continue()
  endif()
  if(NAME_EXCLUDE AND name MATCHES "${NAME_EXCLUDE}")
    continue()
  endif()
  string(APPEND out "test ${name}\n")
  get_property(args GLOBAL PROPERTY "corvane_args_${name}")
  foreach(arg ${args})
    cmake_path(IS_PREFIX BUILD "${arg}" NORMALIZE inside)
    if(inside AND NOT arg STREQUAL BUILD)
      file(RELATIVE_PATH rel ${BUILD} ${arg})
      list(APPEND programs ${rel})
    endif()
  endforeach()
endforeach()
list(REMOVE_DUPLICATES programs)
foreach(program ${programs})
  string(APPEND out "program ${program}\n")
endforeach()
# Standard output, which message() does not write to.
execute_process(COMMAND ${CMAKE_COMMAND} -E echo_append "${out}")
