# The folders whose code ends up in the program.
set(CORVANE_PRODUCT_DIRS src common afsk-modem sstv-modem)

# corvane_target(<target>): our warning flags, and the sanitizers when asked.
# Third-party code never goes through this, so it stays uninstrumented.
# Product code compiles file by file in every build: in a unity batch a file
# can call another file's local overload (pick(int) for its pick(double))
# without a word from the compiler.
function(corvane_target target)
  get_target_property(dir ${target} SOURCE_DIR)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${dir})
  string(REPLACE ";" "|" product "${CORVANE_PRODUCT_DIRS}")
  if(rel MATCHES "^(${product})(/|$)")
    set_target_properties(${target} PROPERTIES UNITY_BUILD OFF)
  endif()
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  # The folder's precompiled header (see corvane_pch), made with these same
  # flags; g++ refuses one made with others (-Winvalid-pch, an error here).
  if(CORVANE_PCH AND NOT CORVANE_FUZZ AND NOT target STREQUAL CORVANE_PCH)
    target_precompile_headers(${target} REUSE_FROM ${CORVANE_PCH})
    # -pthread (from glib's flags in some targets) defines _REENTRANT, which
    # must be the same as where the header was made: every user has it.
    target_compile_options(${target} PRIVATE -pthread)
    # With the header g++ 12 reports some of std::string's inlined copies (in
    # the standard library's own char_traits) as out of their object's bounds:
    # a Result's string moved through std::variant, a path built from strings.
    # These are known false reports of that version (-Warray-bounds and
    # -Wstringop-overflow/-overread) and none shows without the header. ASan
    # checks the real bounds in the sanitizer pass.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
      target_compile_options(${target} PRIVATE -Wno-array-bounds -Wno-stringop-overflow
                                               -Wno-stringop-overread)
    endif()
    # The header is C++; a generated C file (a resource) goes without.
    get_target_property(sources ${target} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.c$")
    if(sources)
      set_source_files_properties(${sources} TARGET_DIRECTORY ${target}
                                  PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # The sanitizer and fuzz builds use clang, whose warnings differ; g++ is the judge.
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  if(CORVANE_FUZZ)
    # Code linked into fuzz targets needs the fuzzer's coverage instrumentation.
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
    target_link_options(${target} PUBLIC -fsanitize=address,undefined)
  elseif(CORVANE_SANITIZE)
    # UBSan's null and alignment checks guard every pointer use: at -O0 they
    # cost a fifth of this build. On x86-64 a misaligned access works, and a
    # null one faults, which ASan reports with its stack.
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined
                                             -fno-sanitize=alignment,null
                                             -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
    target_link_options(${target} PUBLIC -fsanitize=address,undefined)
  endif()
endfunction()

# corvane_pch(<target> [HEADERS ...] LIBS ...): a target that only makes the
# precompiled header of the JSON library, fmt and the standard library (and
# HEADERS), for the targets of this folder and those below it that are made
# after `set(CORVANE_PCH <target>)` there. Most host files parse these and
# little else of their size; one compile of them serves every file. The
# targets using it must compile with the same flags, so each folder whose
# flags differ (tests: -Og) makes its own. LIBS give the same definitions
# (fmt's, Asio's) as the users'. Not in the fuzz build: clang's warnings and
# flags differ, and it builds few files.
set(CORVANE_PCH_HEADERS
  <nlohmann/json.hpp> <fmt/format.h>
  <algorithm> <any> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstring>
  <deque> <filesystem> <functional> <map> <memory> <mutex> <optional> <span> <string>
  <string_view> <thread> <tuple> <unordered_map> <utility> <variant> <vector>)
function(corvane_pch target)
  cmake_parse_arguments(P "" "" "HEADERS;LIBS" ${ARGN})
  if(CORVANE_FUZZ)
    return()
  endif()
  file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp
       CONTENT "// Compiles nothing: its target makes the precompiled header.\n")
  add_library(${target} STATIC ${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp)
  set(CORVANE_PCH "")
  corvane_target(${target})
  set_target_properties(${target} PROPERTIES UNITY_BUILD OFF)
  target_link_libraries(${target} PRIVATE ${P_LIBS})
  target_compile_options(${target} PRIVATE -pthread)
  target_precompile_headers(${target} PRIVATE ${CORVANE_PCH_HEADERS} ${P_HEADERS})
endfunction()

# corvane_test(<name> SOURCES ... LIBS ...): a GoogleTest program run by ctest,
# with the shared test headers of tests/support on its include path.
function(corvane_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  corvane_target(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} corvane_test_support GTest::gtest GTest::gmock corvane_test_main)
  if(CORVANE_SANITIZE)
    # Under the sanitizers a process costs about a second of processor time
    # before its first test, so the program runs as one entry; gtest's output
    # names the test that failed.
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT 1200)
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES TIMEOUT 300)
  endif()
endfunction()

# corvane_program_tests(<target> PROPERTIES ...): the tests of a GoogleTest
# program built with its own add_executable; one ctest entry in the sanitizer
# build, as in corvane_test, so that its labels are known before it is built
# (that build makes only the programs its run needs).
function(corvane_program_tests target)
  cmake_parse_arguments(T "" "" "PROPERTIES" ${ARGN})
  if(CORVANE_SANITIZE)
    add_test(NAME ${target} COMMAND ${target})
    set_tests_properties(${target} PROPERTIES ${T_PROPERTIES})
  else()
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${T_PROPERTIES})
  endif()
endfunction()

# corvane_bench(<name> SOURCES ... LIBS ...): a benchmark program, built but not run by the
# tests; it may use the shared test headers.
function(corvane_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  corvane_target(${name})
  target_link_libraries(${name} PRIVATE ${B_LIBS} corvane_test_support)
endfunction()

# corvane_fuzz(<name> SOURCES ... LIBS ...): a libFuzzer target, built only in
# the clang fuzz build (CORVANE_FUZZ=ON), linked to the libraries whose code it
# drives. Names start with fuzz_ so that the CI script finds and runs each one
# briefly. A host library in LIBS (corvane_garmin) brings in src/ with the
# areas CORVANE_ONLY names, also where CORVANE_ONLY leaves src/ itself out.
option(CORVANE_FUZZ "Build the libFuzzer targets (needs clang)" OFF)
function(corvane_fuzz name)
  if(NOT CORVANE_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  foreach(lib ${F_LIBS})
    if(lib MATCHES "^corvane_" AND NOT TARGET corvane_core)
      add_subdirectory(${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/src)
    endif()
  endforeach()
  add_executable(${name} ${F_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  set_property(GLOBAL APPEND PROPERTY CORVANE_FUZZ_TARGETS ${name})
  foreach(source ${F_SOURCES})
    get_filename_component(source ${source} ABSOLUTE)
    set_property(GLOBAL APPEND PROPERTY CORVANE_FUZZ_SOURCES ${source})
  endforeach()
endfunction()

# corvane_fuzz_list(): in the fuzz build, writes the fuzz targets it has to
# fuzz-targets.txt, one a line, for scripts/fuzz-smoke to build and run each.
# Unless CORVANE_ONLY leaves areas out, a fuzz_*.cpp under tests/ that no
# target builds stops the configuration: a target must not drop out unnoticed.
function(corvane_fuzz_list)
  if(NOT CORVANE_FUZZ)
    return()
  endif()
  get_property(targets GLOBAL PROPERTY CORVANE_FUZZ_TARGETS)
  get_property(built GLOBAL PROPERTY CORVANE_FUZZ_SOURCES)
  set(sources "")
  if(NOT CORVANE_ONLY)
    file(GLOB_RECURSE sources ${PROJECT_SOURCE_DIR}/tests/fuzz_*.cpp)
  endif()
  foreach(source ${sources})
    if(NOT source IN_LIST built)
      message(FATAL_ERROR "${source} is in no fuzz target of this build (corvane_fuzz)")
    endif()
  endforeach()
  list(JOIN targets "\n" lines)
  file(WRITE ${PROJECT_BINARY_DIR}/fuzz-targets.txt "${lines}\n")
endfunction()

# corvane_all_targets(<var>): every target the project's folders make.
function(corvane_all_targets var)
  set(dirs ${PROJECT_SOURCE_DIR})
  set(all)
  while(dirs)
    list(POP_FRONT dirs dir)
    get_directory_property(subdirs DIRECTORY ${dir} SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_directory_property(targets DIRECTORY ${dir} BUILDSYSTEM_TARGETS)
    list(APPEND all ${targets})
  endwhile()
  set(${var} ${all} PARENT_SCOPE)
endfunction()

# Fails the configuration when a target of ours compiles product code in unity
# batches: one made in a product folder, or one that lists a product file.
function(corvane_check_unity)
  string(REPLACE ";" "|" product "${CORVANE_PRODUCT_DIRS}")
  set(batched)
  corvane_all_targets(targets)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    get_target_property(unity ${target} UNITY_BUILD)
    if(type STREQUAL "INTERFACE_LIBRARY" OR NOT unity)
      continue()
    endif()
    get_target_property(dir ${target} SOURCE_DIR)
    get_target_property(sources ${target} SOURCES)
    set(paths ${dir})
    foreach(source ${sources})
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${dir} OUTPUT_VARIABLE path)
      list(APPEND paths ${path})
    endforeach()
    foreach(path ${paths})
      file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${path})
      if(rel MATCHES "^(${product})(/|$)")
        list(APPEND batched ${target})
        break()
      endif()
    endforeach()
  endforeach()
  if(batched)
    list(JOIN batched ", " batched)
    message(FATAL_ERROR "Product code compiles in unity batches in: ${batched}. "
                        "Set UNITY_BUILD OFF (corvane_target does) so that it means the same in every build.")
  endif()
endfunction()
