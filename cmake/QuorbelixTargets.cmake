# Shared compile settings and the helpers every subsystem folder uses.

add_library(quorbelix_options INTERFACE)
target_include_directories(quorbelix_options INTERFACE "${PROJECT_SOURCE_DIR}")
target_compile_options(quorbelix_options INTERFACE
    -Wall -Wextra $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local> -Wnon-virtual-dtor -Wno-missing-field-initializers
    $<$<BOOL:${QUORBELIX_WERROR}>:-Werror>)
# No GNU-unique symbols (GCC's default for inline statics and template statics): a shared
# object holding one can never be unloaded, and the plug-in module must unload at dlclose.
target_compile_options(quorbelix_options INTERFACE $<$<CXX_COMPILER_ID:GNU>:-fno-gnu-unique>)
target_compile_definitions(quorbelix_options INTERFACE
    QUORBELIX_SHARED_DATA_DIR="${QUORBELIX_SHARED_DATA_DIR}")
target_link_libraries(quorbelix_options INTERFACE Threads::Threads)

if(QUORBELIX_SANITIZE)
  string(REPLACE "," ";" _san_list "${QUORBELIX_SANITIZE}")
  foreach(_san IN LISTS _san_list)
    target_compile_options(quorbelix_options INTERFACE -fsanitize=${_san})
    target_link_options(quorbelix_options INTERFACE -fsanitize=${_san})
  endforeach()
  # GCC reports false maybe-uninitialized warnings on instrumented std::optional code, and under
  # ThreadSanitizer false array-bounds, stringop-overread and stringop-overflow warnings on the memcpy of short
  # std::string and byte-vector copies.
  target_compile_options(quorbelix_options INTERFACE -fno-omit-frame-pointer -fno-sanitize-recover=undefined
      $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>)
  if("thread" IN_LIST _san_list)
    target_compile_options(quorbelix_options INTERFACE $<$<CXX_COMPILER_ID:GNU>:-Wno-array-bounds>
        $<$<CXX_COMPILER_ID:GNU>:-Wno-stringop-overread> $<$<CXX_COMPILER_ID:GNU>:-Wno-stringop-overflow>)
  endif()
endif()

# _quorbelix_glob(<out> <pattern> <subdir>...)
# The files matching <pattern> in the calling folder and in each listed sub-folder.
function(_quorbelix_glob out pattern)
  set(_globs "${CMAKE_CURRENT_SOURCE_DIR}/${pattern}")
  foreach(sub IN LISTS ARGN)
    list(APPEND _globs "${CMAKE_CURRENT_SOURCE_DIR}/${sub}/${pattern}")
  endforeach()
  file(GLOB _found CONFIGURE_DEPENDS ${_globs})
  set(${out} ${_found} PARENT_SCOPE)
endfunction()

# quorbelix_library(<target> [SUBDIRS <dir>...] [DEPS <target>...])
# A static library of every .cpp in the calling folder (and the listed subfolders).
function(quorbelix_library target)
  cmake_parse_arguments(ARG "" "" "SUBDIRS;DEPS" ${ARGN})
  _quorbelix_glob(_sources "*.cpp" ${ARG_SUBDIRS})
  if(_sources)
    add_library(${target} STATIC ${_sources})
    target_link_libraries(${target} PUBLIC quorbelix_options ${ARG_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_link_libraries(${target} INTERFACE quorbelix_options ${ARG_DEPS})
  endif()
endfunction()

# quorbelix_test_suite(<name> [SUBDIRS <dir>...] LIBS <target>...)
# One GoogleTest program from every *_test.cpp in the calling folder (and the listed subfolders).
function(quorbelix_test_suite name)
  cmake_parse_arguments(ARG "" "" "LIBS;SOURCES;SUBDIRS" ${ARGN})
  _quorbelix_glob(_tests "*_test.cpp" ${ARG_SUBDIRS})
  if(NOT _tests)
    return()
  endif()
  set(_target quorbelix_${name}_tests)
  add_executable(${_target} ${_tests} ${ARG_SOURCES})
  target_link_libraries(${_target} PRIVATE ${ARG_LIBS} quorbelix_test_support quorbelix_test_parallel_loop
      GTest::gtest GTest::gmock GTest::gtest_main)
  # Tests keep their per-user files (log, caches, ledger) inside the build tree, never in the
  # developer's own folders. The variables are set by running each test program under `env`:
  # discovered tests cannot carry a list-valued ENVIRONMENT property through their script.
  set(_home "${PROJECT_BINARY_DIR}/test-home")
  set(_launcher env "XDG_STATE_HOME=${_home}/state" "XDG_CACHE_HOME=${_home}/cache" "XDG_DATA_HOME=${_home}/data")
  if(QUORBELIX_SANITIZE)
    # ONNX Runtime leaks a few bytes of its own whenever an environment is created.
    list(APPEND _launcher "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/cmake/lsan_suppressions.txt")
    # What ThreadSanitizer cannot judge inside libraries built without it.
    list(APPEND _launcher "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/cmake/tsan_suppressions.txt")
  endif()
  set_target_properties(${_target} PROPERTIES CROSSCOMPILING_EMULATOR "${_launcher}")
  gtest_discover_tests(${_target}
      WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
      DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS ${name})
endfunction()

# quorbelix_benchmark(<name> SOURCES <file>... LIBS <target>...)
function(quorbelix_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  # Every benchmark keeps its per-user files (log, caches, ledger) in a private temporary folder.
  add_executable(bench_${name} ${ARG_SOURCES} "${PROJECT_SOURCE_DIR}/bench/support/private_user_folders.cpp")
  target_link_libraries(bench_${name} PRIVATE ${ARG_LIBS} quorbelix_options benchmark::benchmark)
endfunction()

# Fuzzing (clang only). The code under test is compiled again with coverage instrumentation and
# the sanitizers, so libFuzzer sees inside it.
set(QUORBELIX_FUZZ_SANITIZERS "address,undefined")
set(QUORBELIX_FUZZ_RUNS 200000 CACHE STRING "Inputs each fuzzer tries in its ctest run")

# quorbelix_fuzz_objects(<target> SOURCES <glob or file>... LIBS <target>...)
function(quorbelix_fuzz_objects target)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  file(GLOB _sources CONFIGURE_DEPENDS ${ARG_SOURCES})
  add_library(${target} OBJECT ${_sources})
  target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link,${QUORBELIX_FUZZ_SANITIZERS})
  target_link_libraries(${target} PUBLIC quorbelix_options ${ARG_LIBS})
endfunction()

# quorbelix_fuzzer(<name> SOURCES <file>... OBJECTS <object library> [DICTIONARY <file>]
#                  [CORPUS <folder>])
# Builds fuzz_<name> and registers a short corpus-free run of it as the test fuzz_<name>. The
# inputs in a CORPUS folder (findings kept as regression inputs) each run once, as the test
# fuzz_<name>_corpus; they are passed as files, so the run never writes into the source tree.
function(quorbelix_fuzzer name)
  cmake_parse_arguments(ARG "" "OBJECTS;DICTIONARY;CORPUS" "SOURCES" ${ARGN})
  add_executable(fuzz_${name} ${ARG_SOURCES})
  target_link_libraries(fuzz_${name} PRIVATE ${ARG_OBJECTS})
  target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer,${QUORBELIX_FUZZ_SANITIZERS})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer,${QUORBELIX_FUZZ_SANITIZERS})
  set(_args -runs=${QUORBELIX_FUZZ_RUNS} -seed=1 -max_len=8192)
  if(ARG_DICTIONARY)
    list(APPEND _args -dict=${ARG_DICTIONARY})
  endif()
  add_test(NAME fuzz_${name} COMMAND fuzz_${name} ${_args})
  if(NOT TARGET quorbelix_fuzzers)
    add_custom_target(quorbelix_fuzzers)
  endif()
  add_dependencies(quorbelix_fuzzers fuzz_${name})
  set_tests_properties(fuzz_${name} PROPERTIES LABELS fuzz TIMEOUT 300)
  if(ARG_CORPUS)
    file(GLOB _inputs CONFIGURE_DEPENDS "${ARG_CORPUS}/*")
    add_test(NAME fuzz_${name}_corpus COMMAND fuzz_${name} ${_inputs})
    set_tests_properties(fuzz_${name}_corpus PROPERTIES LABELS fuzz TIMEOUT 300)
  endif()
endfunction()
