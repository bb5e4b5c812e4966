# trellant_server(NAME SOURCES...): an in-process COM server. Only the four
# Dll entry points are exported, so servers never see each other's symbols.
function(trellant_server name)
  add_library(${name} MODULE ${ARGN})
  set_target_properties(${name} PROPERTIES PREFIX "" CXX_VISIBILITY_PRESET hidden
                        VISIBILITY_INLINES_HIDDEN ON)
  target_link_options(${name} PRIVATE -Wl,--no-undefined)
  if(TRELLANT_TSAN OR (TRELLANT_SANITIZE AND CMAKE_CXX_COMPILER_ID MATCHES "Clang"))
    # clang's sanitizer runtimes live in the executable only (a shared
    # ThreadSanitizer runtime crashes at start-up), so a module must leave
    # their symbols unresolved; this goes at the end of the link line to
    # override --no-undefined.
    target_link_libraries(${name} PRIVATE -Wl,-z,undefs)
  endif()
endfunction()

# Test programs in the sanitizer builds are compiled without the optimiser:
# GoogleTest bodies compile about twice as fast at -O0 as at -O1, and the code
# under test keeps its own flags.
function(trellant_test_options name)
  if(TRELLANT_SANITIZE OR TRELLANT_TSAN)
    target_compile_options(${name} PRIVATE -O0)
  endif()
endfunction()

# The label and cost of a test (a macro: it reads the caller's T_ arguments); a
# shard costs its share of the program's COST.
macro(trellant_test_labels name)
  if(T_THREADED)
    set_tests_properties(${name} PROPERTIES LABELS threaded)
  endif()
  if(T_COST)
    set(cost ${T_COST})
    if(T_SHARDS)
      math(EXPR cost "(${T_COST} + ${T_SHARDS} - 1) / ${T_SHARDS}")
    endif()
    set_tests_properties(${name} PROPERTIES COST ${cost})
  endif()
endmacro()

# The ctest tests of the test program NAME (a macro: it reads the caller's T_
# arguments): NAME itself or, with SHARDS n, NAME-0 .. NAME-<n-1>, each running
# its share of the program's tests (GoogleTest's sharding deals them out in
# turn) with a registry of its own, so that they run side by side. ENV names
# the function that sets a test's environment.
macro(trellant_test_runs name env)
  if(T_SHARDS)
    math(EXPR last "${T_SHARDS} - 1")
    foreach(shard RANGE ${last})
      add_test(NAME ${name}-${shard} COMMAND ${name})
      cmake_language(CALL ${env} ${name}-${shard} GTEST_TOTAL_SHARDS=${T_SHARDS} GTEST_SHARD_INDEX=${shard})
      trellant_test_labels(${name}-${shard})
    endforeach()
  else()
    add_test(NAME ${name} COMMAND ${name})
    cmake_language(CALL ${env} ${name})
    trellant_test_labels(${name})
  endif()
endmacro()

# The environment of a test program's run TEST, with any further VAR=value after
# it: a private registry, and where the build keeps media, libraries and programs.
function(trellant_test_environment test)
  set(env TRELLANT_REGISTRY_DIR=${CMAKE_BINARY_DIR}/test-registry/${test} TRELLANT_MEDIA_DIR=${CMAKE_BINARY_DIR}/media
    TRELLANT_LIB_DIR=${CMAKE_BINARY_DIR}/lib TRELLANT_BIN_DIR=${CMAKE_BINARY_DIR}/bin ${ARGN})
  set_tests_properties(${test} PROPERTIES ENVIRONMENT "${env}")
endfunction()

# trellant_test(NAME [THREADED] [COST seconds] [SHARDS n] SOURCES... [LIBS libs...]): a
# GoogleTest executable run by ctest. THREADED tests (streaming threads, concurrent calls)
# carry the ctest label `threaded` and also run under ThreadSanitizer in the test command.
# COST, a program's usual run time, lets a parallel ctest start the long programs first even
# on a fresh build (no timings kept yet), so none of them is left running alone at the end.
# SHARDS splits a long program's tests over n ctest tests NAME-0 .. NAME-<n-1> (GoogleTest's
# sharding): each shard within a quarter of the per-test timeout on 2 busy cores (about
# 150 s under AddressSanitizer, 225 s under ThreadSanitizer).
function(trellant_test name)
  cmake_parse_arguments(T "THREADED" "COST;SHARDS" "LIBS" ${ARGN})
  add_executable(${name} ${T_UNPARSED_ARGUMENTS})
  trellant_test_options(${name})
  target_link_libraries(${name} PRIVATE GTest::gtest_main ${T_LIBS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  trellant_test_runs(${name} trellant_test_environment)
endfunction()

# trellant_gui_test(NAME [THREADED] [COST seconds] [SHARDS n] SOURCES... [LIBS libs...]): a GoogleTest
# executable over real Qt widgets. Its main (tests/support/gui_test.cpp) makes
# the QApplication on the offscreen platform and points the XDG folders
# (settings, trash, cache, runtime) and the temporary folder at a private
# folder per run (see trellant_gui_test_environment).
function(trellant_gui_test name)
  cmake_parse_arguments(T "THREADED" "COST;SHARDS" "LIBS" ${ARGN})
  find_package(Qt6 REQUIRED COMPONENTS Widgets Test)
  # The main is compiled once for every GUI test program (it costs as much as
  # a test file, and there are dozens of programs).
  if(NOT TARGET trellant_gui_test_main)
    add_library(trellant_gui_test_main STATIC ${PROJECT_SOURCE_DIR}/tests/support/gui_test.cpp)
    trellant_test_options(trellant_gui_test_main)
    target_link_libraries(trellant_gui_test_main PUBLIC GTest::gtest Qt6::Widgets Qt6::Test trellant_vcl)
    target_include_directories(trellant_gui_test_main PUBLIC ${PROJECT_SOURCE_DIR}/tests/support)
    # Qt's test macros fail as GoogleTest assertions (see the header).
    target_compile_options(trellant_gui_test_main PUBLIC -include ${PROJECT_SOURCE_DIR}/tests/support/qtest_gtest.h)
  endif()
  add_executable(${name} ${T_UNPARSED_ARGUMENTS})
  trellant_test_options(${name})
  target_link_libraries(${name} PRIVATE trellant_gui_test_main ${T_LIBS})
  trellant_test_runs(${name} trellant_gui_test_environment)
endfunction()

# The environment of a GUI test program's run TEST, with any further VAR=value
# after it. The main makes the home (XDG folders, temporary folder) afresh
# under /tmp, short wherever the build lives; TRELLANT_TEST_HOME, when given,
# names it instead. The leak check passes over what the system's font library
# loses on its own (tests/support/gui.lsan.supp), keeping any LSAN_OPTIONS of
# the caller.
function(trellant_gui_test_environment test)
  set(env QT_QPA_PLATFORM=offscreen
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=${PROJECT_SOURCE_DIR}/tests/support/qt.tsan.supp
    TRELLANT_REGISTRY_DIR=${CMAKE_BINARY_DIR}/test-registry/${test} TRELLANT_MEDIA_DIR=${CMAKE_BINARY_DIR}/media
    TRELLANT_LIB_DIR=${CMAKE_BINARY_DIR}/lib TRELLANT_BIN_DIR=${CMAKE_BINARY_DIR}/bin ${ARGN})
  set_tests_properties(${test} PROPERTIES ENVIRONMENT "${env}"
    ENVIRONMENT_MODIFICATION "LSAN_OPTIONS=path_list_prepend:suppressions=${PROJECT_SOURCE_DIR}/tests/support/gui.lsan.supp")
endfunction()
