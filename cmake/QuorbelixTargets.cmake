# Shared compile settings and the helpers every subsystem folder uses.

add_library(quorbelix_options INTERFACE)
target_include_directories(quorbelix_options INTERFACE "${PROJECT_SOURCE_DIR}")
target_compile_options(quorbelix_options INTERFACE
    -Wall -Wextra -Wshadow=local -Wnon-virtual-dtor -Wno-missing-field-initializers
    $<$<BOOL:${QUORBELIX_WERROR}>:-Werror>)
target_compile_definitions(quorbelix_options INTERFACE
    QUORBELIX_SHARED_DATA_DIR="${QUORBELIX_SHARED_DATA_DIR}")
target_link_libraries(quorbelix_options INTERFACE Threads::Threads)

if(QUORBELIX_SANITIZE)
  string(REPLACE "," ";" _san_list "${QUORBELIX_SANITIZE}")
  foreach(_san IN LISTS _san_list)
    target_compile_options(quorbelix_options INTERFACE -fsanitize=${_san})
    target_link_options(quorbelix_options INTERFACE -fsanitize=${_san})
  endforeach()
  # GCC reports false maybe-uninitialized warnings on instrumented std::optional code.
  target_compile_options(quorbelix_options INTERFACE -fno-omit-frame-pointer -fno-sanitize-recover=undefined
      -Wno-maybe-uninitialized)
endif()

# quorbelix_library(<target> [SUBDIRS <dir>...] [DEPS <target>...])
# A static library of every .cpp in the calling folder (and the listed subfolders).
function(quorbelix_library target)
  cmake_parse_arguments(ARG "" "" "SUBDIRS;DEPS" ${ARGN})
  set(_globs "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  foreach(sub IN LISTS ARG_SUBDIRS)
    list(APPEND _globs "${CMAKE_CURRENT_SOURCE_DIR}/${sub}/*.cpp")
  endforeach()
  file(GLOB _sources CONFIGURE_DEPENDS ${_globs})
  if(_sources)
    add_library(${target} STATIC ${_sources})
    target_link_libraries(${target} PUBLIC quorbelix_options ${ARG_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_link_libraries(${target} INTERFACE quorbelix_options ${ARG_DEPS})
  endif()
endfunction()

# quorbelix_test_suite(<name> LIBS <target>...)
# One GoogleTest program from every *_test.cpp in the calling folder.
function(quorbelix_test_suite name)
  cmake_parse_arguments(ARG "" "" "LIBS;SOURCES" ${ARGN})
  file(GLOB _tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp")
  if(NOT _tests)
    return()
  endif()
  set(_target quorbelix_${name}_tests)
  add_executable(${_target} ${_tests} ${ARG_SOURCES})
  target_link_libraries(${_target} PRIVATE ${ARG_LIBS} quorbelix_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${_target}
      WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
      DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS ${name})
endfunction()

# quorbelix_benchmark(<name> SOURCES <file>... LIBS <target>...)
function(quorbelix_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(bench_${name} ${ARG_SOURCES})
  target_link_libraries(bench_${name} PRIVATE ${ARG_LIBS} quorbelix_options benchmark::benchmark)
endfunction()
