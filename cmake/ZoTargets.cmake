# Helpers shared by every folder's CMakeLists.txt.
#
# zo_library(NAME [UNITY] [DEPS libs...] [SOURCES extra...])
#   A static library from every *.cpp in the calling folder (and its sub-folders listed with
#   SUBDIRS) except *_test.cpp and *_bench.cpp. Headers are included as "base/json.h" etc.
# zo_tests(NAME [UNITY] [LIBS libs...] [SANITIZE | SANITIZE_EXTENDED] [TSAN] [LABELS labels...])
#   One GoogleTest binary from every *_test.cpp in the calling folder. SANITIZE puts it in
#   the AddressSanitizer/UBSan subset that CI builds separately (parsers of outside input).
#   SANITIZE_EXTENDED puts it in the larger subset run on demand (ZO_ASAN_ALL=1 in
#   scripts/test.sh): the array runtime and the model code, too slow to build twice in CI.
#   TSAN labels the binary "tsan" in a ThreadSanitizer build (ZO_TSAN; target zo_tsan_tests,
#   `ctest -L tsan`): the tests where threads meet, run on demand, never in CI.

set_property(GLOBAL PROPERTY ZO_SANITIZE_TESTS "")
set_property(GLOBAL PROPERTY ZO_SANITIZE_EXTENDED_TESTS "")
set_property(GLOBAL PROPERTY ZO_TSAN_TESTS "")

option(ZO_PCH "Precompile GoogleTest and common standard headers for the test binaries" ON)
option(ZO_UNITY "Compile the sources of targets marked UNITY in batches (unity build)" ON)
set(ZO_UNITY_BATCH 8 CACHE STRING "Sources per unity batch")
# Test sources are mostly GoogleTest assertions, whose expansion the optimiser spends most of a
# test compile on; the code under test lives in the libraries, which keep the build type's
# optimisation. -O0 compiles a test batch in about 40 % less time than -O1 (and -O1 a third less
# than -O2) for about 5 % more test run time; empty keeps the build type's level. Sanitizer
# (Debug) builds are unaffected.
set(ZO_TEST_OPTIMIZE "-O0" CACHE STRING "Optimisation flag for test sources in optimised builds (empty: the build type's)")

# Unity builds: a target marked UNITY compiles its sources in batches of ZO_UNITY_BATCH, so the
# headers they share (GoogleTest, the standard library, our own) are parsed and their inline
# code generated once per batch instead of once per file: most of the compile time of a small
# test file is that fixed cost. The sources of such a target must not define the same internal
# name twice (two anonymous-namespace helpers called `make_pack` clash once batched); give
# file-local helpers specific names, or share them through a header. Files that re-include
# themselves for Highway's per-target compilation are compiled alone.
function(zo_enable_unity target)
  if(NOT ZO_UNITY)
    return()
  endif()
  get_target_property(srcs ${target} SOURCES)
  set(batched 0)
  foreach(src ${srcs})
    file(STRINGS ${src} hwy REGEX "HWY_TARGET_INCLUDE" LIMIT_COUNT 1)
    if(hwy)
      set_source_files_properties(${src} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    elseif(src MATCHES "\\.cpp$")
      math(EXPR batched "${batched} + 1")
    endif()
  endforeach()
  # A last batch of one or two sources pays the shared headers' cost (most of a batch's compile)
  # for little: such a remainder is spread over the other batches instead, which grow by one or
  # two sources.
  set(size ${ZO_UNITY_BATCH})
  math(EXPR batches "(${batched} + ${size} - 1) / ${size}")
  math(EXPR remainder "${batched} - (${batches} - 1) * ${size}")
  if(batches GREATER 1 AND remainder LESS_EQUAL 2)
    math(EXPR size "(${batched} + ${batches} - 2) / (${batches} - 1)")
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${size})
endfunction()

# The test binaries share one precompiled header (cmake/pch/test_pch.h), compiled once in the
# small executable zo_test_pch: a precompiled header is only usable by compiles with matching
# code-generation flags, and tests are executables (-fPIE), so the host is one too. Macros that
# differ between test targets (ZO_SOURCE_DIR, Beast options...) are not used by the header, so
# they do not invalidate it; -Winvalid-pch reports it if that ever changes.
function(zo_test_pch_host)
  if(TARGET zo_test_pch)
    return()
  endif()
  set(src ${CMAKE_BINARY_DIR}/zo_test_pch.cpp)
  if(NOT EXISTS ${src})
    file(WRITE ${src} "// Host of the test binaries' precompiled header.\n")
  endif()
  add_executable(zo_test_pch EXCLUDE_FROM_ALL ${src})
  target_link_libraries(zo_test_pch PRIVATE GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_precompile_headers(zo_test_pch PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch/test_pch.h)
  zo_test_compile_settings(zo_test_pch)
endfunction()

# Test sources are compiled by clang when the project's compiler is GCC and clang is installed:
# GoogleTest-heavy code at -O0 compiles in about three fifths of GCC's time there, and test
# objects are two fifths of a clean build. The libraries, tools and programs keep the project's
# compiler, so the code under test is the code that ships; both compilers follow the same C++ ABI
# and link against the same libstdc++. The compile runs through cmake/compile_with.sh, which
# swaps the compiler of CMake's command line (the link stays with the project's compiler).
set(ZO_TEST_COMPILER "auto" CACHE STRING
    "C++ compiler for test sources (auto: clang++ when the project compiler is GCC; default: the project's)")
set(zo_test_cxx "")
if(ZO_TEST_COMPILER STREQUAL "auto")
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    find_program(ZO_TEST_CLANGXX NAMES clang++ clang++-14)
    if(ZO_TEST_CLANGXX)
      set(zo_test_cxx ${ZO_TEST_CLANGXX})
    endif()
  endif()
elseif(NOT ZO_TEST_COMPILER STREQUAL "default" AND NOT ZO_TEST_COMPILER STREQUAL "")
  set(zo_test_cxx ${ZO_TEST_COMPILER})
endif()
set(zo_test_launcher "")
if(zo_test_cxx)
  set(zo_test_launcher ${PROJECT_SOURCE_DIR}/cmake/compile_with.sh ${zo_test_cxx})
endif()
# Whether the test sources are compiled by clang (its own build, or through the launcher).
set(zo_clang_tests OFF)
if((NOT zo_test_cxx AND CMAKE_CXX_COMPILER_ID MATCHES "Clang") OR zo_test_cxx MATCHES "clang")
  set(zo_clang_tests ON)
endif()

# Applies ZO_TEST_OPTIMIZE and ZO_TEST_COMPILER to a test target.
function(zo_test_compile_settings target)
  if(ZO_TEST_OPTIMIZE)
    target_compile_options(${target} PRIVATE $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:${ZO_TEST_OPTIMIZE}>)
  endif()
  if(zo_test_launcher)
    set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER "${zo_test_launcher}")
    # Options written for GCC (-Wno-maybe-uninitialized) are unknown to clang.
    target_compile_options(${target} PRIVATE -Wno-unknown-warning-option)
  endif()
  if(zo_clang_tests)
    # Clang refuses a precompiled header built without -pthread in a compile with it (the gRPC
    # targets bring it), so every test compile has it.
    target_compile_options(${target} PRIVATE -pthread)
  endif()
endfunction()

# Sources compiled once per SIMD target by Highway (they re-include themselves through
# HWY_TARGET_INCLUDE) inline GCC 12's AVX-512 intrinsics, whose deliberately undefined pass-through
# operands GCC 12 then reports as uninitialised. Those two warnings are off for such files only.
function(zo_quiet_simd_false_warnings target)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    return()
  endif()
  get_target_property(srcs ${target} SOURCES)
  foreach(src ${srcs})
    file(STRINGS ${src} hwy REGEX "HWY_TARGET_INCLUDE" LIMIT_COUNT 1)
    if(hwy)
      set_source_files_properties(${src} TARGET_DIRECTORY ${target} PROPERTIES
                                  COMPILE_OPTIONS "-Wno-uninitialized;-Wno-maybe-uninitialized")
    endif()
  endforeach()
endfunction()

# The libraries whose loops tests and requests spend their time in (the array runtime and its
# kernels, the tokenizer, the base library's JSON and text code) are marked HOT and always keep
# the build type's optimisation. ZO_SERVICE_OPTIMIZE replaces it for every other library (the
# model's graph building, protocols, server, client, CLI, the tools' libraries): CI sets -O1,
# which compiles that code in about a sixth to a quarter less time than -O2 and changes no result
# (the x86-64 baseline has no fused multiply-add to contract into at either level); the model
# tests then run about 5 % longer. Empty keeps the build type's.
set(ZO_SERVICE_OPTIMIZE "" CACHE STRING "Optimisation flag for the libraries not marked HOT in optimised builds (empty: the build type's)")

# Applies ZO_SERVICE_OPTIMIZE to a library outside zo_library (generated code, the Python module).
function(zo_service_optimization target)
  if(ZO_SERVICE_OPTIMIZE)
    target_compile_options(${target} PRIVATE $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:${ZO_SERVICE_OPTIMIZE}>)
  endif()
endfunction()

function(zo_library name)
  cmake_parse_arguments(ARG "UNITY;HOT" "" "DEPS;SOURCES;SUBDIRS" ${ARGN})
  set(globs ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(sub ${ARG_SUBDIRS})
    list(APPEND globs ${CMAKE_CURRENT_SOURCE_DIR}/${sub}/*.cpp)
  endforeach()
  file(GLOB srcs CONFIGURE_DEPENDS ${globs})
  list(FILTER srcs EXCLUDE REGEX "_(test|bench)\\.cpp$")
  add_library(${name} STATIC ${srcs} ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads)
  if(ARG_UNITY)
    zo_enable_unity(${name})
  endif()
  if(NOT ARG_HOT)
    zo_service_optimization(${name})
  endif()
  zo_quiet_simd_false_warnings(${name})
endfunction()

function(zo_tests name)
  if(NOT ZO_BUILD_TESTS)
    return()
  endif()
  # TESTS names single test files (or patterns) of folders whose tests are split over several
  # binaries, such as a model family's folder.
  cmake_parse_arguments(ARG "SANITIZE;SANITIZE_EXTENDED;TSAN;UNITY" "" "LIBS;LABELS;SUBDIRS;TESTS" ${ARGN})
  set(globs ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(sub ${ARG_SUBDIRS})
    list(APPEND globs ${CMAKE_CURRENT_SOURCE_DIR}/${sub}/*_test.cpp)
  endforeach()
  foreach(test ${ARG_TESTS})
    list(APPEND globs ${CMAKE_CURRENT_SOURCE_DIR}/${test})
  endforeach()
  file(GLOB srcs CONFIGURE_DEPENDS ${globs})
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${name} PRIVATE ZO_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  zo_test_compile_settings(${name})
  set(unity OFF)
  if(ARG_UNITY AND ZO_UNITY)
    zo_enable_unity(${name})
    set(unity ON)
  endif()
  # A GCC batch parses GoogleTest once anyway, and loading GCC's large precompiled header costs
  # more than that; clang loads its precompiled header lazily, which saves about a sixth of a
  # batch's compile time.
  if(ZO_PCH AND (NOT unity OR zo_clang_tests))
    zo_test_pch_host()
    target_precompile_headers(${name} REUSE_FROM zo_test_pch)
    target_compile_options(${name} PRIVATE -Winvalid-pch)
  endif()
  set(labels ${ARG_LABELS})
  if(ZO_TSAN)
    # A ThreadSanitizer build runs the "tsan" binaries only; the AddressSanitizer labels mean
    # nothing there. (gtest_discover_tests flattens its PROPERTIES into one list, so a binary
    # cannot carry two labels through it.)
    if(ARG_TSAN)
      list(APPEND labels tsan)
      set_property(GLOBAL APPEND PROPERTY ZO_TSAN_TESTS ${name})
    endif()
  elseif(ARG_SANITIZE)
    list(APPEND labels asan)
    set_property(GLOBAL APPEND PROPERTY ZO_SANITIZE_TESTS ${name})
  elseif(ARG_SANITIZE_EXTENDED)
    list(APPEND labels asan_extended)
    set_property(GLOBAL APPEND PROPERTY ZO_SANITIZE_EXTENDED_TESTS ${name})
  endif()
  if(ZO_TSAN)
    # The suppressions cover libraries built without ThreadSanitizer (cmake/tsan.supp). Child
    # processes (the server of the end-to-end tests) inherit them. They are appended to the
    # caller's TSAN_OPTIONS, so options given on the command line (halt_on_error=0, log_path=...)
    # still apply.
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES LABELS "${labels}" ENVIRONMENT_MODIFICATION
                         "TSAN_OPTIONS=string_append::suppressions=${PROJECT_SOURCE_DIR}/cmake/tsan.supp:second_deadlock_stack=1")
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES LABELS "${labels}")
  endif()
endfunction()

# Links `lib` into every executable defined in `dir` and the folders below it.
function(zo_link_executables dir lib)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "EXECUTABLE")
      target_link_libraries(${t} PRIVATE ${lib})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    zo_link_executables(${sub} ${lib})
  endforeach()
endfunction()

# The model's libraries, one per folder of src/model (or per layer where a layer's folders are
# small), layered as MODEL_LAYERS in scripts/check_layers.py lists them: a library links only
# libraries of lower layers. zo_model_library(NAME FOLDERS folders... [DEPS libs...]) builds one
# from its folders' sources; every model library reaches the MLX shim, the core and the base
# library. zo_model_libraries(NAME HEADERS headers...) then checks the layering and defines NAME,
# the target every other part of the tree links.
#
# A model library batches only its own folders' sources, so batches of at most ZO_UNITY_BATCH would
# leave more and smaller batches than the one library did (38 against 29, each paying for the shared
# headers); at most 10 per batch, evened out, keeps them at 30.
set(ZO_MODEL_UNITY_BATCH 10 CACHE STRING "Most sources per unity batch of a model library")

function(zo_model_library name)
  cmake_parse_arguments(ARG "" "" "FOLDERS;DEPS" ${ARGN})
  zo_library(${name} UNITY DEPS ${ARG_DEPS} zo_mlx_sys zo_core zo_base SUBDIRS ${ARG_FOLDERS})
  set_property(TARGET ${name} PROPERTY ZO_MODEL_FOLDERS ${ARG_FOLDERS})
  set_property(DIRECTORY APPEND PROPERTY ZO_MODEL_LIBRARIES ${name})
  # Batches of even size: as few as ZO_MODEL_UNITY_BATCH allows, with no small remainder batch.
  get_target_property(srcs ${name} SOURCES)
  list(LENGTH srcs count)
  math(EXPR batches "(${count} + ${ZO_MODEL_UNITY_BATCH} - 1) / ${ZO_MODEL_UNITY_BATCH}")
  if(batches GREATER 0)
    math(EXPR size "(${count} + ${batches} - 1) / ${batches}")
    set_target_properties(${name} PROPERTIES UNITY_BUILD_BATCH_SIZE ${size})
  endif()
endfunction()

# Configuring stops when a model library links one of its own layer or above, or the libraries link
# in a cycle (the linker would accept both): scripts/check_layers.py holds the layers and checks the
# links every model library of this folder has. The libraries are then linked as one group that
# the linker searches until nothing more resolves, as it searched the one archive they replace: the
# hook headers (hooks/) declare functions that higher layers define and lower ones call, such as
# the families' layer functions the layer dispatch calls, and the module table of runner/.
function(zo_model_libraries name)
  cmake_parse_arguments(ARG "" "" "HEADERS" ${ARGN})
  get_property(libs DIRECTORY PROPERTY ZO_MODEL_LIBRARIES)
  set(declared "")
  foreach(lib ${libs})
    get_target_property(folders ${lib} ZO_MODEL_FOLDERS)
    get_target_property(links ${lib} LINK_LIBRARIES)
    set(deps "")
    foreach(link ${links})
      if(link IN_LIST libs)
        list(APPEND deps ${link})
      endif()
    endforeach()
    string(REPLACE ";" "," folders "${folders}")
    string(REPLACE ";" "," deps "${deps}")
    list(APPEND declared "${lib}=${folders}:${deps}")
  endforeach()
  find_program(ZO_PYTHON3 NAMES python3 REQUIRED)
  set(script ${PROJECT_SOURCE_DIR}/scripts/check_layers.py)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${script} ${PROJECT_SOURCE_DIR}/scripts/check_common.py)
  execute_process(COMMAND ${ZO_PYTHON3} ${script} --model-libraries ${declared}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "The model libraries link against their layering:\n${out}${err}")
  endif()
  # The headers give the target a build rule: building it builds every model library.
  add_library(${name} INTERFACE ${ARG_HEADERS})
  string(REPLACE ";" "," group "${libs}")
  target_link_libraries(${name} INTERFACE "$<LINK_GROUP:RESCAN,${group}>")
  add_dependencies(${name} ${libs})
endfunction()
