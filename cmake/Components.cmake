# Helpers shared by every component's CMakeLists.txt.

# Adds every sub-folder of the current folder that has a CMakeLists.txt, in name order,
# so a new plug-in or tool needs no edit outside its own folder.
function(avcore_add_subfolders)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# avcore_plugin(NAME SOURCES ... [LIBS ...])
# Builds plug-in NAME as NAME.so in the data folder (no "lib" prefix: the engine maps
# "xzip.dll" to "xzip.so"). Only the entry marked PLUGIN_ENTRY is exported.
function(avcore_plugin name)
  cmake_parse_arguments(P "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} MODULE ${P_SOURCES})
  set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX ".so"
    LIBRARY_OUTPUT_DIRECTORY ${AVCORE_BIN_DIR})
  target_link_libraries(${name} PRIVATE plugin_common ${P_LIBS})
  if(NOT AVCORE_SANITIZE AND NOT AVCORE_FUZZ)
    target_link_options(${name} PRIVATE -Wl,--no-undefined)
  endif()
endfunction()

# avcore_test(NAME SOURCES ... [LIBS ...] [LABELS ...])
# A GoogleTest program in build/tests, registered with CTest. Tests find the data
# folder through AVCORE_BIN_DIR and their sources through AVCORE_SOURCE_DIR.
function(avcore_test name)
  if(NOT AVCORE_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${AVCORE_TEST_DIR})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    AVCORE_BIN_DIR="${AVCORE_BIN_DIR}" AVCORE_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    AVCORE_TEST_DIR="${AVCORE_TEST_DIR}")
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "AVCORE_BIN_DIR=${AVCORE_BIN_DIR};AVCORE_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
    LABELS "${T_LABELS}" TIMEOUT 900)
endfunction()

# avcore_fuzz(NAME SOURCES ... [LIBS ...])
# A libFuzzer target, built only with -DAVCORE_FUZZ=ON (clang). Its seed corpus is
# fuzz/corpus/NAME.
function(avcore_fuzz name)
  if(NOT AVCORE_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  set_property(GLOBAL APPEND PROPERTY AVCORE_FUZZ_TARGETS ${name})
endfunction()
