# mvr_library(<name> SOURCES ... [LIBS ...]): a static library target mvr_<name>.
# Headers are included from src/ ("errors/app_error.h") and the generated folder.
function(mvr_library name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_library(mvr_${name} STATIC ${A_SOURCES})
  target_include_directories(mvr_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src ${MVR_GENERATED_DIR})
  if(A_LIBS)
    target_link_libraries(mvr_${name} PUBLIC ${A_LIBS})
  endif()
endfunction()

# mvr_test(<name> SOURCES ... [LIBS ...] [LABELS ...]): a GoogleTest executable test_<name>,
# each test case registered with CTest.
function(mvr_test name)
  if(NOT MVR_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(test_${name} ${A_SOURCES})
  target_include_directories(test_${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests ${MVR_GENERATED_DIR})
  target_link_libraries(test_${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(test_${name} PRIVATE MVR_SOURCE_DIR="${CMAKE_SOURCE_DIR}" MVR_BINARY_DIR="${CMAKE_BINARY_DIR}")
  set(labels unit)
  if(A_LABELS)
    set(labels ${A_LABELS})
  endif()
  gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${labels}" TIMEOUT 300)
endfunction()
