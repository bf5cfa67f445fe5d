# One static library per module of src/, named tarnwick_<module>, built from every
# .cpp file of its folder; with RECURSE also from its domain sub-folders (a module whose
# domains have folders of their own, such as filesys/assets/, history/ and trash/).
function(tarnwick_module name)
  cmake_parse_arguments(ARG "RECURSE" "" "DEPS" ${ARGN})
  if(ARG_RECURSE)
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  else()
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  if(NOT sources)
    # A module whose code has not been written yet still links as a dependency.
    add_library(tarnwick_${name} INTERFACE)
    target_include_directories(tarnwick_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(tarnwick_${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(tarnwick_${name} STATIC ${sources})
  target_include_directories(tarnwick_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(tarnwick_${name} PUBLIC ${ARG_DEPS})
  tarnwick_reuse_pch(tarnwick_${name})
  tarnwick_unity_batches(tarnwick_${name})
endfunction()

# Every target shares the one precompiled header of the core module: building one per
# target costs more than it saves.
function(tarnwick_reuse_pch target)
  if(NOT target STREQUAL "tarnwick_core")
    target_precompile_headers(${target} REUSE_FROM tarnwick_core)
  endif()
endfunction()

# One test program per module: every *_test.cpp of tests/<module>/ (with RECURSE, of its
# sub-folders too, which mirror the module's domain folders).
function(tarnwick_tests name)
  cmake_parse_arguments(ARG "RECURSE" "" "DEPS" ${ARGN})
  if(ARG_RECURSE)
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  else()
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  endif()
  if(NOT sources)
    return()
  endif()
  add_executable(tarnwick_${name}_tests ${sources})
  target_include_directories(tarnwick_${name}_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(tarnwick_${name}_tests PRIVATE ${ARG_DEPS} tarnwick_testsupport GTest::gmock GTest::gtest_main)
  tarnwick_reuse_pch(tarnwick_${name}_tests)
  tarnwick_unity_batches(tarnwick_${name}_tests)
  # Data files of input and expected output lie beside the tests; __FILE__ cannot find
  # them, as a compiler cache may make it relative.
  target_compile_definitions(tarnwick_${name}_tests PRIVATE
    TARNWICK_TESTDATA="${CMAKE_CURRENT_SOURCE_DIR}/testdata")
  gtest_discover_tests(tarnwick_${name}_tests DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "TARNWICK_BUILD_DIR=${PROJECT_BINARY_DIR}")
endfunction()
