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

# The label and cost of a test program (a macro: it reads the caller's T_ arguments).
macro(trellant_test_labels name)
  if(T_THREADED)
    set_tests_properties(${name} PROPERTIES LABELS threaded)
  endif()
  if(T_COST)
    set_tests_properties(${name} PROPERTIES COST ${T_COST})
  endif()
endmacro()

# trellant_test(NAME [THREADED] [COST seconds] [SHARDS n] SOURCES... [LIBS libs...]): a
# GoogleTest executable run by ctest. THREADED tests (streaming threads, concurrent calls)
# carry the ctest label `threaded` and also run under ThreadSanitizer in the test command.
# COST, a program's usual run time, lets a parallel ctest start the long programs first even
# on a fresh build (no timings kept yet), so none of them is left running alone at the end.
# SHARDS splits a long program's tests over n ctest tests NAME-0 .. NAME-<n-1> (GoogleTest's
# sharding), each well inside the per-test timeout on a slow machine.
function(trellant_test name)
  cmake_parse_arguments(T "THREADED" "COST;SHARDS" "LIBS" ${ARGN})
  add_executable(${name} ${T_UNPARSED_ARGUMENTS})
  trellant_test_options(${name})
  target_link_libraries(${name} PRIVATE GTest::gtest_main ${T_LIBS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  if(T_SHARDS)
    math(EXPR last "${T_SHARDS} - 1")
    foreach(shard RANGE ${last})
      set(test ${name}-${shard})
      add_test(NAME ${test} COMMAND ${name})
      # Every shard gets a registry of its own: they run side by side.
      set_tests_properties(${test} PROPERTIES ENVIRONMENT
        "GTEST_TOTAL_SHARDS=${T_SHARDS};GTEST_SHARD_INDEX=${shard};TRELLANT_REGISTRY_DIR=${CMAKE_BINARY_DIR}/test-registry/${test};TRELLANT_MEDIA_DIR=${CMAKE_BINARY_DIR}/media;TRELLANT_LIB_DIR=${CMAKE_BINARY_DIR}/lib;TRELLANT_BIN_DIR=${CMAKE_BINARY_DIR}/bin")
      trellant_test_labels(${test})
    endforeach()
    return()
  endif()
  add_test(NAME ${name} COMMAND ${name})
  # Every test gets a private registry and knows where the build keeps media.
  set_tests_properties(${name} PROPERTIES ENVIRONMENT
    "TRELLANT_REGISTRY_DIR=${CMAKE_BINARY_DIR}/test-registry/${name};TRELLANT_MEDIA_DIR=${CMAKE_BINARY_DIR}/media;TRELLANT_LIB_DIR=${CMAKE_BINARY_DIR}/lib;TRELLANT_BIN_DIR=${CMAKE_BINARY_DIR}/bin")
  trellant_test_labels(${name})
endfunction()

# trellant_gui_test(NAME [THREADED] [COST seconds] SOURCES... [LIBS libs...]): a GoogleTest
# executable over real Qt widgets. Its main (tests/support/gui_test.cpp) makes
# the QApplication on the offscreen platform and points the XDG folders
# (settings, trash, cache, runtime) and the temporary folder at a private
# folder per run (see trellant_gui_test_environment).
function(trellant_gui_test name)
  cmake_parse_arguments(T "THREADED" "COST" "LIBS" ${ARGN})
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
  add_test(NAME ${name} COMMAND ${name})
  trellant_gui_test_environment(${name})
  trellant_test_labels(${name})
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
