# Third-party packages. Everything comes from Debian packages, except ONNX Runtime, which
# scripts/setup unpacks into a cache folder outside the work tree.

find_package(Threads REQUIRED)
find_package(OpenCV 4.6 REQUIRED COMPONENTS core imgproc video imgcodecs videoio)
find_package(PkgConfig REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)

# An imported shared library from a found library file and header folder.
function(quorbelix_import_library target library include_dir)
  add_library(${target} SHARED IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES
      IMPORTED_LOCATION "${library}"
      INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${include_dir}"
      INTERFACE_INCLUDE_DIRECTORIES "${include_dir}")
endfunction()

# SLEEF: vectorised 64-bit exp2 and log2 for the host colour curves.
find_path(QUORBELIX_SLEEF_INCLUDE_DIR sleef.h)
find_library(QUORBELIX_SLEEF_LIBRARY sleef)
if(NOT QUORBELIX_SLEEF_INCLUDE_DIR OR NOT QUORBELIX_SLEEF_LIBRARY)
  message(FATAL_ERROR "SLEEF (libsleef-dev) was not found; run scripts/setup first.")
endif()
quorbelix_import_library(sleef::sleef "${QUORBELIX_SLEEF_LIBRARY}" "${QUORBELIX_SLEEF_INCLUDE_DIR}")

if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(_quorbelix_cache "$ENV{XDG_CACHE_HOME}")
else()
  set(_quorbelix_cache "$ENV{HOME}/.cache")
endif()
set(QUORBELIX_DEPS_DIR "${_quorbelix_cache}/quorbelix-deps" CACHE PATH "Folder of fetched dependencies")
set(QUORBELIX_ORT_ROOT "${QUORBELIX_DEPS_DIR}/onnxruntime-1.29.0" CACHE PATH "ONNX Runtime headers and library")

find_path(QUORBELIX_ORT_INCLUDE_DIR onnxruntime_cxx_api.h PATHS "${QUORBELIX_ORT_ROOT}/include" NO_DEFAULT_PATH)
find_library(QUORBELIX_ORT_LIBRARY onnxruntime PATHS "${QUORBELIX_ORT_ROOT}/lib" NO_DEFAULT_PATH)
if(NOT QUORBELIX_ORT_INCLUDE_DIR OR NOT QUORBELIX_ORT_LIBRARY)
  message(FATAL_ERROR "ONNX Runtime 1.29 was not found under ${QUORBELIX_ORT_ROOT}; run scripts/setup first.")
endif()
quorbelix_import_library(onnxruntime::onnxruntime "${QUORBELIX_ORT_LIBRARY}" "${QUORBELIX_ORT_INCLUDE_DIR}")
get_filename_component(QUORBELIX_ORT_LIBRARY_DIR "${QUORBELIX_ORT_LIBRARY}" DIRECTORY)
list(APPEND CMAKE_BUILD_RPATH "${QUORBELIX_ORT_LIBRARY_DIR}")

# Debian's python3 carries python3-onnx; the first python3 on PATH may be another one.
find_program(QUORBELIX_MODEL_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT QUORBELIX_MODEL_PYTHON)
  message(FATAL_ERROR "/usr/bin/python3 is required to generate the stand-in networks")
endif()

if(QUORBELIX_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(QUORBELIX_BUILD_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()
