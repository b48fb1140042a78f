# Helpers every folder uses to declare its targets, so warnings, platforms and
# test registration are decided in one place.

# Adds each named folder that holds a CMakeLists.txt; with ALL_CHILDREN, every
# immediate child folder of the current one that holds one.
function(kovenet_add_subdirectories)
  cmake_parse_arguments(ARG "ALL_CHILDREN" "" "" ${ARGN})
  set(dirs ${ARG_UNPARSED_ARGUMENTS})
  if(ARG_ALL_CHILDREN)
    file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
    list(SORT children)
    list(APPEND dirs ${children})
  endif()
  foreach(dir ${dirs})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()

function(kovenet_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow -Wformat=2)
  if(KOVENET_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# The release version for code (kovenet_version.h); its only home is project() in CMakeLists.txt.
set(KOVENET_GENERATED_INCLUDE ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_LIST_DIR}/kovenet_version.h.in ${KOVENET_GENERATED_INCLUDE}/kovenet_version.h @ONLY)

# Code that needs no operating-system call: built for every platform.
function(kovenet_portable_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${KOVENET_GENERATED_INCLUDE})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
  kovenet_warnings(${name})
endfunction()

# The Win32 half of a subsystem: only in the Windows builds.
function(kovenet_windows_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT WIN32)
    return()
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${KOVENET_GENERATED_INCLUDE})
  target_compile_definitions(${name} PUBLIC WIN32_LEAN_AND_MEAN NOMINMAX)
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
  kovenet_warnings(${name})
endfunction()

# A console program built for every platform (utilities and stand-ins).
function(kovenet_tool name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  kovenet_warnings(${name})
endfunction()

# A console program that exists only for Windows.
function(kovenet_windows_tool name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT WIN32)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_definitions(${name} PRIVATE WIN32_LEAN_AND_MEAN NOMINMAX)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  kovenet_warnings(${name})
endfunction()

# A DLL that stands in for an outside library in the tests (Windows builds only): no "lib"
# prefix, no runtime DLL to put beside it, and its standard-call exports under their plain names
# (the 32-bit linker would decorate them), as the programs look them up.
function(kovenet_standin_dll name)
  cmake_parse_arguments(ARG "" "" "SOURCES" ${ARGN})
  if(NOT WIN32)
    return()
  endif()
  add_library(${name} SHARED ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES PREFIX "")
  target_compile_definitions(${name} PRIVATE WIN32_LEAN_AND_MEAN)
  target_link_options(${name} PRIVATE -static)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    target_link_options(${name} PRIVATE -Wl,--kill-at)
  endif()
  kovenet_warnings(${name})
endfunction()

# Registers a test that runs a Windows program under Wine (x86_64 builds only;
# the i686 build compiles and links its tests but cannot run them here).
# System tests start real programs found next to themselves: copies PROGRAMS next to the test
# program `test` on every build (so that a program rebuilt without the test being relinked still
# reaches it), before `test` and the tests named in ALSO are built. Nothing when any is missing.
function(kovenet_test_programs test)
  cmake_parse_arguments(ARG "" "" "PROGRAMS;ALSO" ${ARGN})
  set(files)
  foreach(t IN ITEMS ${test} ${ARG_PROGRAMS} ${ARG_ALSO})
    if(NOT TARGET ${t})
      return()
    endif()
  endforeach()
  foreach(p IN LISTS ARG_PROGRAMS)
    list(APPEND files $<TARGET_FILE:${p}>)
  endforeach()
  add_custom_target(${test}_programs ALL
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${files} $<TARGET_FILE_DIR:${test}>
    DEPENDS ${ARG_PROGRAMS}
    VERBATIM)
  foreach(t IN ITEMS ${test} ${ARG_ALSO})
    add_dependencies(${t} ${test}_programs)
  endforeach()
endfunction()

function(kovenet_wine_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "COMMAND" ${ARGN})
  if(NOT KOVENET_RUN_WINE)
    return()
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_test(NAME wine.${name} COMMAND ${ARG_COMMAND})
  set_tests_properties(wine.${name} PROPERTIES
    FIXTURES_REQUIRED wineserver
    TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "${KOVENET_WINE_ENV}")
endfunction()

function(_kovenet_gtest_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest_main GTest::gmock)
  kovenet_warnings(${name})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    # g++ 12 at -O2 and above sees out-of-bounds copies inside inlined
    # std::vector growth that cannot happen; tests build byte vectors freely.
    target_compile_options(${name} PRIVATE -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread)
  endif()
  if(WIN32)
    target_compile_definitions(${name} PRIVATE WIN32_LEAN_AND_MEAN NOMINMAX)
    kovenet_wine_test(${name} COMMAND ${name} --gtest_brief=1)
  else()
    include(GoogleTest)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120 LABELS unit)
  endif()
endfunction()

# GoogleTest tests of portable code: natively (one ctest test per case) and in
# the Windows builds (one ctest test per program, run under Wine).
function(kovenet_unit_test name)
  if(NOT KOVENET_TESTS OR KOVENET_FUZZ)
    return()
  endif()
  _kovenet_gtest_program(${name} ${ARGN})
  # One target builds every unit test program and what they need, nothing else (the native32
  # build and run, where tools and measuring programs would only cost time).
  if(NOT TARGET kovenet_unit_tests)
    add_custom_target(kovenet_unit_tests)
  endif()
  add_dependencies(kovenet_unit_tests ${name})
endfunction()

# GoogleTest tests of the Windows layer: Windows builds only.
function(kovenet_windows_test name)
  if(NOT KOVENET_TESTS OR KOVENET_FUZZ OR NOT WIN32)
    return()
  endif()
  _kovenet_gtest_program(${name} ${ARGN})
endfunction()

# libFuzzer targets; ctest runs each for KOVENET_FUZZ_SECONDS.
function(kovenet_fuzz_target name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT KOVENET_FUZZ)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  kovenet_warnings(${name})
  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/corpus/${name})
  file(MAKE_DIRECTORY ${corpus})
  add_test(NAME fuzz.${name}
    COMMAND ${name} -max_total_time=${KOVENET_FUZZ_SECONDS} -timeout=10 -rss_limit_mb=2048
            -print_final_stats=1 ${corpus})
  set_tests_properties(fuzz.${name} PROPERTIES TIMEOUT 600)
endfunction()

# Google Benchmark programs (native builds only).
function(kovenet_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT KOVENET_BENCH OR WIN32)
    return()
  endif()
  find_package(benchmark REQUIRED)
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark)
  kovenet_warnings(${name})
endfunction()
