# One library per subsystem folder: every .cpp there except the tests.
# Tests: each *_test.cpp beside the code becomes its own GoogleTest executable.

set(VEXO_TEST_CONFIG_DIR "${CMAKE_BINARY_DIR}/test-config")
file(MAKE_DIRECTORY "${VEXO_TEST_CONFIG_DIR}")

function(vexo_library name)
  cmake_parse_arguments(ARG "" "" "LINK" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  list(FILTER srcs EXCLUDE REGEX "_test\\.cpp$")
  if(NOT srcs)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${CMAKE_CURRENT_SOURCE_DIR}")
    target_link_libraries(${name} INTERFACE ${ARG_LINK})
    return()
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}")
  target_compile_definitions(${name} PUBLIC
    VEXO_VERSION_TEXT="${PROJECT_VERSION}.0"
    VEXO_VERSION_MAJOR=${PROJECT_VERSION_MAJOR}
    VEXO_VERSION_MINOR=${PROJECT_VERSION_MINOR}
    VEXO_VERSION_PATCH=${PROJECT_VERSION_PATCH})
  target_link_libraries(${name} PUBLIC ${ARG_LINK})
endfunction()

function(vexo_tests lib)
  if(NOT VEXO_BUILD_TESTS)
    return()
  endif()
  file(GLOB tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp")
  foreach(t ${tests})
    get_filename_component(tn ${t} NAME_WE)
    add_executable(${tn} ${t})
    target_link_libraries(${tn} PRIVATE ${lib} GTest::gtest GTest::gtest_main Threads::Threads)
    target_compile_definitions(${tn} PRIVATE
      VEXO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      VEXO_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/testdata"
      VEXO_BINARY_DIR="${CMAKE_BINARY_DIR}")
    gtest_discover_tests(${tn} DISCOVERY_MODE PRE_TEST
      PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen;VEXO_CONFIG_DIR=${VEXO_TEST_CONFIG_DIR};LC_ALL=C.UTF-8"
      DISCOVERY_TIMEOUT 60)
  endforeach()
endfunction()
