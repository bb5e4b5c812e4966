# trellant_server(NAME SOURCES...): an in-process COM server. Only the four
# Dll entry points are exported, so servers never see each other's symbols.
function(trellant_server name)
  add_library(${name} MODULE ${ARGN})
  set_target_properties(${name} PROPERTIES PREFIX "" CXX_VISIBILITY_PRESET hidden
                        VISIBILITY_INLINES_HIDDEN ON)
  target_link_options(${name} PRIVATE -Wl,--no-undefined)
endfunction()

# trellant_test(NAME SOURCES... [LIBS libs...]): a GoogleTest executable run by ctest.
function(trellant_test name)
  cmake_parse_arguments(T "" "" "LIBS" ${ARGN})
  add_executable(${name} ${T_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE GTest::gtest_main ${T_LIBS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  add_test(NAME ${name} COMMAND ${name})
  # Every test gets a private registry and knows where the build keeps media.
  set_tests_properties(${name} PROPERTIES ENVIRONMENT
    "TRELLANT_REGISTRY_DIR=${CMAKE_BINARY_DIR}/test-registry/${name};TRELLANT_MEDIA_DIR=${CMAKE_BINARY_DIR}/media;TRELLANT_LIB_DIR=${CMAKE_BINARY_DIR}/lib;TRELLANT_BIN_DIR=${CMAKE_BINARY_DIR}/bin")
endfunction()
