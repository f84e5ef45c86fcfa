# Shared build settings and the velkor_package() helper.

# Test binaries can share one precompiled header (the test framework and the
# heaviest standard headers), built once per build directory: it saves a
# third to a half of a test source's compile time with clang. Libraries share
# another (the standard headers alone; velkor_share_library_pch). The compiler
# cache accepts its users with the sloppiness set below (and, for clang, a PCH
# without a timestamp), but the PCH differs between build directories, so test
# objects are shared only within one; scripts/test.sh turns it on.
option(VELKOR_PCH "Precompile the shared headers of the test binaries and the libraries" OFF)

# Unity builds: each library's sources and each test binary's sources compile
# as a few merged units, so the headers they share are parsed once per unit
# instead of once per source. A change to one source recompiles its whole
# unit. The merged units are written by velkor_unity_units, which names the
# sources relative to the source tree, so the compiler cache (with
# CCACHE_BASEDIR) shares them between checkouts in different folders.
# Packages whose sources clash when merged say NO_UNITY.
option(VELKOR_UNITY "Compile packages and test binaries as merged units" OFF)
set(VELKOR_UNITY_BATCH 8 CACHE STRING "Sources per merged unit")

# Test sources compile without optimisation: under the sanitizers that takes a
# quarter to a third of the CPU time of -O1, and the code the tests exercise
# (the libraries) keeps the build type's flags. Empty: the build type's flags.
set(VELKOR_TEST_OPTIMIZE "-O0" CACHE STRING "Optimisation flag for test sources (empty: the build type's)")

# Library sources of the sanitizer builds compile without optimisation too,
# unless their package says OPTIMIZED (the packet paths the tests drive hard:
# stack, checksums, buffers, tasks, pipe, tunnel, FEC, ciphers, NAT table, TUN;
# and json, whose deepest documents need optimised frames): most of a library
# unit's CPU time is the -O1 code generation of instrumented code that the
# tests run a few times. Builds without a sanitizer (the benchmarks' build)
# keep the build type's flags. Empty: the build type's flags everywhere.
if(VELKOR_SANITIZE STREQUAL "")
  set(velkor_library_optimize_default "")
else()
  set(velkor_library_optimize_default "-O0")
endif()
set(VELKOR_LIBRARY_OPTIMIZE "${velkor_library_optimize_default}" CACHE STRING
  "Optimisation flag for library sources of sanitizer builds (empty: the build type's)")

find_program(VELKOR_CCACHE ccache)
if(VELKOR_CCACHE)
  if(VELKOR_PCH)
    # Without pch_defines,time_macros ccache refuses every source that uses the
    # header; the include_file ones let it store results although the PCH is
    # newer than the build's start.
    set(launcher ${CMAKE_COMMAND} -E env
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime ${VELKOR_CCACHE})
  else()
    set(launcher ${VELKOR_CCACHE})
  endif()
  set(CMAKE_C_COMPILER_LAUNCHER ${launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher})
endif()

# The ASan build, which builds every test program, links the packages as
# shared libraries: a hundred test programs then link only their own objects,
# not the whole tree each (links were most of a cached build's time).
if(VELKOR_SANITIZE STREQUAL "asan")
  set(VELKOR_PACKAGE_TYPE SHARED)
  add_compile_options(-fPIC)
else()
  set(VELKOR_PACKAGE_TYPE STATIC)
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
# The sources (and libstdc++) ask GCC's macros which sanitizer is on; clang
# defines them only from version 17.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 17)
  if(VELKOR_SANITIZE STREQUAL "asan")
    add_compile_definitions(__SANITIZE_ADDRESS__=1)
  elseif(VELKOR_SANITIZE STREQUAL "tsan")
    add_compile_definitions(__SANITIZE_THREAD__=1)
  endif()
endif()

# velkor_package(
#   [CONCURRENT]            the package is concurrency-heavy (threads, locks, atomics,
#                           wake-ups): its tests also run under ThreadSanitizer.
#                           They get the CTest label "tsan" and join the target
#                           velkor_tsan_tests, which scripts/test.sh builds in build-tsan;
#                           this keyword is the only list of such packages.
#   [SOURCES a.cpp ...]     library sources; none makes a header-only target
#   [DEPS target ...]       public dependencies
#   [PRIVATE_DEPS target ...] dependencies used only inside the sources
#   [TESTS a_test.cpp ...]  test sources: one test binary, registered with CTest
#   [TEST_DEPS target ...]  extra libraries for the tests
#   [TEST_LABELS label ...] CTest labels (e.g. "netns" for tests that need root)
#   [TEST_TIMEOUT seconds]
#   [TEST_SHARDS n]         the test binary runs as n CTest entries side by side
#                           (velkor_sharded_test), for one whose length alone
#                           would set the test stage's end
#   [OPTIMIZED_TESTS]       the test sources keep the build type's optimisation
#                           (VELKOR_TEST_OPTIMIZE does not apply): for tests whose
#                           recursion depth needs optimised stack frames
#   [OPTIMIZED]             the library keeps the build type's optimisation
#                           (VELKOR_LIBRARY_OPTIMIZE does not apply): for code the
#                           tests drive hard (packet paths, ciphers, FEC)
#   [NO_UNITY])             never merge this package's sources (VELKOR_UNITY)
# The target is named after the directory below src/: src/common/buf -> velkor_common_buf.
function(velkor_package)
  cmake_parse_arguments(P "CONCURRENT;NO_UNITY;OPTIMIZED;OPTIMIZED_TESTS" "TEST_TIMEOUT;TEST_SHARDS" "SOURCES;DEPS;PRIVATE_DEPS;TESTS;TEST_DEPS;TEST_LABELS" ${ARGN})
  if(VELKOR_UNITY AND NOT P_NO_UNITY)
    set(unity ON)
  else()
    set(unity OFF)
  endif()
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" flat ${rel})
  set(target velkor_${flat})
  if(P_SOURCES)
    add_library(${target} ${VELKOR_PACKAGE_TYPE} ${P_SOURCES})
    set_target_properties(${target} PROPERTIES UNITY_BUILD ${unity} UNITY_BUILD_BATCH_SIZE ${VELKOR_UNITY_BATCH})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${P_DEPS} Threads::Threads)
    if(P_PRIVATE_DEPS)
      target_link_libraries(${target} PRIVATE ${P_PRIVATE_DEPS})
      if(VELKOR_PACKAGE_TYPE STREQUAL "SHARED")
        # Linked on as a static library's would be, so what links the
        # package links the same libraries in both builds.
        foreach(dep IN LISTS P_PRIVATE_DEPS)
          set_property(TARGET ${target} APPEND PROPERTY INTERFACE_LINK_LIBRARIES "$<LINK_ONLY:${dep}>")
        endforeach()
      endif()
    endif()
    if(VELKOR_LIBRARY_OPTIMIZE AND NOT P_OPTIMIZED)
      target_compile_options(${target} PRIVATE ${VELKOR_LIBRARY_OPTIMIZE})
    endif()
    if(VELKOR_PCH AND VELKOR_PACKAGE_PCH)
      velkor_own_pch(${target} ${PROJECT_SOURCE_DIR}/cmake/lib_pch.h ${VELKOR_PACKAGE_PCH})
      target_compile_options(${target} PRIVATE -pthread)
    endif()
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} INTERFACE ${P_DEPS} Threads::Threads)
  endif()
  set(VELKOR_TARGET ${target} PARENT_SCOPE)
  if(P_TESTS AND VELKOR_BUILD_TESTS)
    add_executable(${target}_test ${P_TESTS})
    set_target_properties(${target}_test PROPERTIES UNITY_BUILD ${unity} UNITY_BUILD_BATCH_SIZE ${VELKOR_UNITY_BATCH})
    target_link_libraries(${target}_test PRIVATE ${target} ${P_TEST_DEPS}
      GTest::gtest GTest::gmock GTest::gtest_main)
    if(P_OPTIMIZED_TESTS OR NOT VELKOR_TEST_OPTIMIZE)
      set(pch velkor_test_pch)
    else()
      target_compile_options(${target}_test PRIVATE ${VELKOR_TEST_OPTIMIZE})
      set(pch velkor_test_pch_unoptimized)
    endif()
    if(VELKOR_PCH AND VELKOR_PACKAGE_PCH)
      velkor_own_pch(${target}_test ${PROJECT_SOURCE_DIR}/cmake/test_pch.h ${VELKOR_PACKAGE_PCH} ${VELKOR_PACKAGE_TEST_PCH})
    elseif(VELKOR_PCH)
      velkor_test_pch(${pch})
      velkor_reuse_pch(${target}_test ${pch})
    endif()
    if(P_TEST_SHARDS)
      velkor_sharded_test(NAME ${flat} SHARDS ${P_TEST_SHARDS} COMMAND ${target}_test)
      set(entries ${VELKOR_SHARDED_TESTS})
    else()
      add_test(NAME ${flat} COMMAND ${target}_test)
      set(entries ${flat})
    endif()
    if(NOT P_TEST_TIMEOUT)
      set(P_TEST_TIMEOUT 300)
    endif()
    set_tests_properties(${entries} PROPERTIES TIMEOUT ${P_TEST_TIMEOUT})
    if(P_CONCURRENT)
      list(APPEND P_TEST_LABELS tsan)
      set_property(GLOBAL APPEND PROPERTY VELKOR_TSAN_TESTS ${target}_test)
    endif()
    if(P_TEST_LABELS)
      set_tests_properties(${entries} PROPERTIES LABELS "${P_TEST_LABELS}")
    endif()
  endif()
endfunction()

# The targets whose precompiled header the test binaries reuse, made on first
# use: velkor_test_pch at the build type's optimisation level and
# velkor_test_pch_unoptimized at VELKOR_TEST_OPTIMIZE's (clang refuses a PCH
# built at another level than its user's).
function(velkor_test_pch name)
  if(TARGET ${name})
    return()
  endif()
  add_library(${name} OBJECT ${PROJECT_SOURCE_DIR}/cmake/test_pch.cpp)
  target_link_libraries(${name} PRIVATE GTest::gtest Threads::Threads)
  velkor_own_pch(${name} ${PROJECT_SOURCE_DIR}/cmake/test_pch.h)
  if(name STREQUAL "velkor_test_pch_unoptimized")
    target_compile_options(${name} PRIVATE ${VELKOR_TEST_OPTIMIZE})
  endif()
endfunction()

# The targets whose precompiled header the libraries reuse, made on first use:
# velkor_lib_pch at the build type's optimisation level and
# velkor_lib_pch_unoptimized at VELKOR_LIBRARY_OPTIMIZE's.
function(velkor_lib_pch name)
  if(TARGET ${name})
    return()
  endif()
  add_library(${name} OBJECT ${PROJECT_SOURCE_DIR}/cmake/lib_pch.cpp)
  target_link_libraries(${name} PRIVATE Threads::Threads)
  velkor_own_pch(${name} ${PROJECT_SOURCE_DIR}/cmake/lib_pch.h)
  # Every user compiles with -pthread too (velkor_share_library_pch): some get
  # it from a pkg-config dependency (re2), and clang refuses a header built
  # with other thread support.
  target_compile_options(${name} PRIVATE -pthread)
  if(name STREQUAL "velkor_lib_pch_unoptimized")
    target_compile_options(${name} PRIVATE ${VELKOR_LIBRARY_OPTIMIZE})
  endif()
endfunction()

# Every target declared in the tree, tools included, for the passes below
# that run once every package is declared.
function(velkor_all_targets out)
  set(all)
  set(dirs ${PROJECT_SOURCE_DIR})
  set(n 0)
  while(dirs AND n LESS 10000)
    math(EXPR n "${n} + 1")
    list(POP_FRONT dirs dir)
    get_property(sub DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${sub})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    list(APPEND all ${targets})
  endwhile()
  set(${out} ${all} PARENT_SCOPE)
endfunction()

# Called once every library is declared (tools included), with VELKOR_PCH:
# every static or shared library of C++ sources reuses the library header, at its own
# optimisation level. At -O0 most of a small library unit's time is parsing and
# instantiating the standard headers, which the header does once per build
# directory. Libraries built with options that change the language (no
# exceptions or RTTI, the fuzzer's instrumentation) cannot use it and keep
# their own parse.
function(velkor_share_library_pch)
  velkor_all_targets(targets)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(STATIC|SHARED)_LIBRARY$")
      continue()
    endif()
    get_target_property(sources ${t} SOURCES)
    get_target_property(options ${t} COMPILE_OPTIONS)
    if(NOT options)
      set(options "")
    endif()
    set(usable ON)
    foreach(source IN LISTS sources)
      if(NOT source MATCHES "\\.(cpp|cc|cxx)$")
        set(usable OFF)
      endif()
    endforeach()
    foreach(option IN LISTS options)
      if(option MATCHES "^-f(no-)?(exceptions|rtti)$|^-fsanitize=fuzzer")
        set(usable OFF)
      endif()
    endforeach()
    get_target_property(own ${t} PRECOMPILE_HEADERS)
    if(NOT usable OR own)
      continue()
    endif()
    if(VELKOR_LIBRARY_OPTIMIZE AND VELKOR_LIBRARY_OPTIMIZE IN_LIST options)
      set(pch velkor_lib_pch_unoptimized)
    else()
      set(pch velkor_lib_pch)
    endif()
    velkor_lib_pch(${pch})
    velkor_reuse_pch(${t} ${pch})
    target_compile_options(${t} PRIVATE -pthread)
  endforeach()
endfunction()

# Called once every package is declared: one target for the ThreadSanitizer run.
function(velkor_tsan_target)
  get_property(tests GLOBAL PROPERTY VELKOR_TSAN_TESTS)
  add_custom_target(velkor_tsan_tests)
  if(tests)
    add_dependencies(velkor_tsan_tests ${tests})
  endif()
endfunction()

# Called once every package is declared: test binaries made with add_executable
# (the namespace tests) compile at VELKOR_TEST_OPTIMIZE like the others (their
# timing lies in the peers and the libraries, not in the test bodies) and
# reuse the shared test header too.
function(velkor_share_test_pch)
  velkor_all_targets(targets)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    get_target_property(reuse ${t} PRECOMPILE_HEADERS_REUSE_FROM)
    get_target_property(own ${t} PRECOMPILE_HEADERS)
    get_target_property(libs ${t} LINK_LIBRARIES)
    if(type STREQUAL "EXECUTABLE" AND NOT reuse AND NOT own AND "GTest::gtest" IN_LIST libs)
      if(VELKOR_TEST_OPTIMIZE)
        target_compile_options(${t} PRIVATE ${VELKOR_TEST_OPTIMIZE})
        set(pch velkor_test_pch_unoptimized)
      else()
        set(pch velkor_test_pch)
      endif()
      if(VELKOR_PCH)
        velkor_test_pch(${pch})
        velkor_reuse_pch(${t} ${pch})
      endif()
    endif()
  endforeach()
endfunction()

# velkor_sharded_test(NAME name SHARDS n COMMAND command...): a long test binary
# run as n CTest entries name.1 ... name.n, each taking one of the test
# framework's shards (GTEST_TOTAL_SHARDS, GTEST_SHARD_INDEX), so no test is
# left out and a new one lands in some shard. The entries run side by side and
# none sets the test stage's end alone. VELKOR_SHARDED_TESTS names the entries
# for set_tests_properties.
function(velkor_sharded_test)
  cmake_parse_arguments(S "" "NAME;SHARDS" "COMMAND" ${ARGN})
  set(names)
  math(EXPR last "${S_SHARDS} - 1")
  foreach(i RANGE ${last})
    math(EXPR n "${i} + 1")
    add_test(NAME ${S_NAME}.${n} COMMAND ${S_COMMAND})
    set_property(TEST ${S_NAME}.${n} APPEND PROPERTY ENVIRONMENT
      GTEST_TOTAL_SHARDS=${S_SHARDS} GTEST_SHARD_INDEX=${i})
    list(APPEND names ${S_NAME}.${n})
  endforeach()
  set(VELKOR_SHARDED_TESTS ${names} PARENT_SCOPE)
endfunction()

# The package header (VELKOR_PCH): a package whose sources nearly all pull in
# one large header of its own sets VELKOR_PACKAGE_PCH (headers) and, for its
# test binary alone, VELKOR_PACKAGE_TEST_PCH before velkor_package. Its library
# and test binary then precompile the shared header plus those, with their own
# flags, instead of reusing the shared one, so the merged units parse the
# package's header once per build directory, not once each.
#
# The headers are named relative to the source tree (found through -I on it),
# as CMake writes them as given into the header it precompiles. The PCH
# itself still records the absolute paths of its files, and clang refuses one
# made in another folder, so a PCH (and with it its users) is shared only
# between checkouts at the same path: scripts/test.sh builds every checkout
# at one.
function(velkor_own_pch target)
  set(headers)
  foreach(header IN LISTS ARGN)
    get_filename_component(path ${header} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${path})
    list(APPEND headers "\"${rel}\"")
  endforeach()
  target_precompile_headers(${target} PRIVATE ${headers})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # ccache caches no user of a clang PCH that carries its build time.
    target_compile_options(${target} PRIVATE -Xclang -fno-pch-timestamp)
  endif()
endfunction()

# The target reuses the PCH of target pch, whose header names its headers
# relative to the source tree (velkor_own_pch).
function(velkor_reuse_pch target pch)
  target_precompile_headers(${target} REUSE_FROM ${pch})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
endfunction()

# Called once every target is declared: the targets with UNITY_BUILD get
# merged units of our own instead of CMake's, whose includes name each source
# by absolute path, so their hash differs per checkout. Ours include
# "src/..." relative to the source tree (found through -I on it), and the
# compiler cache sees the same text in every folder. Sources CMake would keep
# apart stay apart: generated ones, other languages, those with
# SKIP_UNITY_BUILD_INCLUSION or options of their own.
function(velkor_unity_units)
  velkor_all_targets(targets)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      continue()
    endif()
    get_target_property(unity ${t} UNITY_BUILD)
    if(NOT unity)
      continue()
    endif()
    get_target_property(sources ${t} SOURCES)
    get_target_property(source_dir ${t} SOURCE_DIR)
    get_target_property(binary_dir ${t} BINARY_DIR)
    get_target_property(batch ${t} UNITY_BUILD_BATCH_SIZE)
    if(NOT batch)
      set(batch 8)
    endif()
    set(kept)
    set(merged)
    foreach(source IN LISTS sources)
      set(mergeable OFF)
      if(source MATCHES "\\.(cpp|cc|cxx)$" AND NOT source MATCHES "\\$<")
        set(mergeable ON)
        # A relative name would be looked up from this directory, not the
        # target's, and miss the properties set there.
        get_filename_component(abs ${source} ABSOLUTE BASE_DIR ${source_dir})
        foreach(prop GENERATED SKIP_UNITY_BUILD_INCLUSION HEADER_FILE_ONLY COMPILE_OPTIONS
                     COMPILE_DEFINITIONS COMPILE_FLAGS INCLUDE_DIRECTORIES)
          get_source_file_property(value ${abs} TARGET_DIRECTORY ${t} ${prop})
          if(value)
            set(mergeable OFF)
          endif()
        endforeach()
      endif()
      if(mergeable)
        get_filename_component(path ${source} ABSOLUTE BASE_DIR ${source_dir})
        file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${path})
        list(APPEND merged ${rel})
      else()
        list(APPEND kept ${source})
      endif()
    endforeach()
    set(units)
    list(LENGTH merged count)
    set(n 0)
    set(first 0)
    while(first LESS count)
      list(SUBLIST merged ${first} ${batch} part)
      math(EXPR first "${first} + ${batch}")
      set(content "/* generated by velkor_unity_units (cmake/velkor.cmake) */\n")
      foreach(rel IN LISTS part)
        string(APPEND content "#include \"${rel}\"\n")
      endforeach()
      set(unit ${binary_dir}/velkor_unity/${t}_${n}.cpp)
      # Rewritten only when it changes, so a new configure rebuilds nothing.
      file(CONFIGURE OUTPUT ${unit} CONTENT "${content}" @ONLY)
      list(APPEND units ${unit})
      math(EXPR n "${n} + 1")
    endwhile()
    set_property(TARGET ${t} PROPERTY UNITY_BUILD OFF)
    set_property(TARGET ${t} PROPERTY SOURCES ${kept} ${units})
    target_include_directories(${t} PRIVATE ${PROJECT_SOURCE_DIR})
  endforeach()
endfunction()
