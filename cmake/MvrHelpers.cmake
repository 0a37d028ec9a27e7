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

# mvr_test(<name> [DESKTOP_INPUT] SOURCES ... [LIBS ...] [LABELS ...]): a GoogleTest executable test_<name>,
# each test case registered with CTest.
function(mvr_test name)
  if(NOT MVR_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "DESKTOP_INPUT" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(test_${name} ${A_SOURCES})
  target_include_directories(test_${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests ${MVR_GENERATED_DIR})
  target_link_libraries(test_${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(test_${name} PRIVATE MVR_SOURCE_DIR="${CMAKE_SOURCE_DIR}" MVR_BINARY_DIR="${CMAKE_BINARY_DIR}")
  # The test programs' own sources may take other optimisation flags than the program they
  # link (the test builds compile them at -O1: they are glue, the code under test stays -O2).
  if(MVR_TEST_CODE_FLAGS)
    separate_arguments(test_flags UNIX_COMMAND "${MVR_TEST_CODE_FLAGS}")
    target_compile_options(test_${name} PRIVATE ${test_flags})
  endif()
  set(labels unit)
  if(A_LABELS)
    set(labels ${A_LABELS})
  endif()
  # Tests that click and type on the shared test display take turns: a window of another
  # test would take their pointer and keys.
  set(lock "")
  if(A_DESKTOP_INPUT)
    set(lock RESOURCE_LOCK desktop_input)
  endif()
  # The guard against a test that hangs. The sanitizer builds run several times slower: there
  # the pages of 300 MB that a hostile backend sends took nearly 300 s on a loaded machine.
  set(timeout 300)
  if(MVR_SANITIZE OR MVR_TSAN)
    set(timeout 900)
  endif()
  gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${labels}" TIMEOUT ${timeout} ${lock})
endfunction()

# mvr_component(<name> [LIBS ...] [TEST_LIBS ...]): the library mvr_<name> from every .cpp of
# the calling folder, and one test executable test_<name>_<stem> for every *_test.cpp.
# Static libraries may depend on each other in a cycle; CMake repeats them when linking.
function(mvr_component name)
  cmake_parse_arguments(A "" "" "LIBS;TEST_LIBS;TEST_LABELS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(tests)
    list(REMOVE_ITEM sources ${tests})
  endif()
  if(sources)
    mvr_library(${name} SOURCES ${sources} LIBS ${A_LIBS})
  else()
    add_library(mvr_${name} INTERFACE)
    target_include_directories(mvr_${name} INTERFACE ${CMAKE_SOURCE_DIR}/src ${MVR_GENERATED_DIR})
    if(A_LIBS)
      target_link_libraries(mvr_${name} INTERFACE ${A_LIBS})
    endif()
  endif()
  foreach(t IN LISTS tests)
    get_filename_component(stem ${t} NAME_WE)
    string(REGEX REPLACE "_test$" "" stem ${stem})
    set(labels unit)
    if(A_TEST_LABELS)
      set(labels ${A_TEST_LABELS})
    endif()
    mvr_test(${name}_${stem} SOURCES ${t} LIBS mvr_${name} ${A_TEST_LIBS} LABELS ${labels})
  endforeach()
endfunction()
