# Shared build settings and the velkor_package() helper.

find_program(VELKOR_CCACHE ccache)
if(VELKOR_CCACHE)
  set(CMAKE_C_COMPILER_LAUNCHER ${VELKOR_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${VELKOR_CCACHE})
endif()

find_program(VELKOR_LLD ld.lld)
if(VELKOR_LLD)
  add_link_options(-fuse-ld=lld)
endif()

add_compile_options(-Wall -Wextra -Wno-unused-parameter -fno-omit-frame-pointer)

if(VELKOR_SANITIZE STREQUAL "asan")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
elseif(VELKOR_SANITIZE STREQUAL "tsan")
  add_compile_options(-fsanitize=thread)
  add_link_options(-fsanitize=thread)
elseif(NOT VELKOR_SANITIZE STREQUAL "")
  message(FATAL_ERROR "unknown VELKOR_SANITIZE value: ${VELKOR_SANITIZE}")
endif()

# velkor_package(
#   [SOURCES a.cpp ...]     library sources; none makes a header-only target
#   [DEPS target ...]       public dependencies
#   [PRIVATE_DEPS target ...] dependencies used only inside the sources
#   [TESTS a_test.cpp ...]  test sources: one test binary, registered with CTest
#   [TEST_DEPS target ...]  extra libraries for the tests
#   [TEST_LABELS label ...] CTest labels (e.g. "netns" for tests that need root)
#   [TEST_TIMEOUT seconds])
# The target is named after the directory below src/: src/common/buf -> velkor_common_buf.
function(velkor_package)
  cmake_parse_arguments(P "" "TEST_TIMEOUT" "SOURCES;DEPS;PRIVATE_DEPS;TESTS;TEST_DEPS;TEST_LABELS" ${ARGN})
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" flat ${rel})
  set(target velkor_${flat})
  if(P_SOURCES)
    add_library(${target} STATIC ${P_SOURCES})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${P_DEPS} Threads::Threads)
    if(P_PRIVATE_DEPS)
      target_link_libraries(${target} PRIVATE ${P_PRIVATE_DEPS})
    endif()
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} INTERFACE ${P_DEPS} Threads::Threads)
  endif()
  set(VELKOR_TARGET ${target} PARENT_SCOPE)
  if(P_TESTS AND VELKOR_BUILD_TESTS)
    add_executable(${target}_test ${P_TESTS})
    target_link_libraries(${target}_test PRIVATE ${target} ${P_TEST_DEPS}
      GTest::gtest GTest::gmock GTest::gtest_main)
    add_test(NAME ${flat} COMMAND ${target}_test)
    if(NOT P_TEST_TIMEOUT)
      set(P_TEST_TIMEOUT 300)
    endif()
    set_tests_properties(${flat} PROPERTIES TIMEOUT ${P_TEST_TIMEOUT})
    if(P_TEST_LABELS)
      set_tests_properties(${flat} PROPERTIES LABELS "${P_TEST_LABELS}")
    endif()
  endif()
endfunction()
