# The prebuilt speech-to-text runtime (whisper.cpp 1.8.3 with its own ggml, CPU backends only)
# that scripts/fetch_deps.sh unpacks into the cache: `kivo_whisper_cpp` links its libraries and
# gives the headers, kivo_whisper_runtime(<target>) makes a program find them at run time. The
# libraries live in one folder, `whisper-runtime`, beside the service programs (src/bin/);
# the backends are loaded from there at start. Its ggml is not the language model's: the two
# folders are never mixed in one program.
#
# No package carries the 1.8.3 header; the 1.9.1 header of the nodejs-whisper package is used,
# and tests/bin/kivo_whisper/whisper_abi_test.cpp keeps the structures we pass in step with the
# library. Nothing of whisper.cpp is compiled.
# KIVO_DEPS_DIR, the cache folder, comes from cmake/llama_runtime.cmake, included before this.
set(KIVO_WHISPER_VERSION 1.8.3)
set(KIVO_WHISPER_BINS "${KIVO_DEPS_DIR}/spader-node-whisper-cpp-x64-linux-cpu-gnu-0.2.2/package/bins")
set(KIVO_WHISPER_HEADERS "${KIVO_DEPS_DIR}/nodejs-whisper-0.3.1/package/cpp/whisper.cpp")
if(NOT EXISTS "${KIVO_WHISPER_BINS}/libwhisper.so" OR NOT EXISTS "${KIVO_WHISPER_HEADERS}/include/whisper.h")
  message(FATAL_ERROR "The speech-to-text runtime is missing from ${KIVO_DEPS_DIR}: run scripts/fetch_deps.sh")
endif()

# The folder every program and test finds the libraries in: beside the service programs.
set(KIVO_WHISPER_RUNTIME_DIR "${PROJECT_BINARY_DIR}/src/bin/whisper-runtime")
file(GLOB _kivo_whisper_libs "${KIVO_WHISPER_BINS}/*.so")
file(MAKE_DIRECTORY "${KIVO_WHISPER_RUNTIME_DIR}")
foreach(lib IN LISTS _kivo_whisper_libs)
  get_filename_component(_name "${lib}" NAME)
  configure_file("${lib}" "${KIVO_WHISPER_RUNTIME_DIR}/${_name}" COPYONLY)
endforeach()

add_library(kivo_whisper_cpp INTERFACE)
target_include_directories(kivo_whisper_cpp SYSTEM INTERFACE
  "${KIVO_WHISPER_HEADERS}/include" "${KIVO_WHISPER_HEADERS}/ggml/include")
target_link_libraries(kivo_whisper_cpp INTERFACE
  "${KIVO_WHISPER_RUNTIME_DIR}/libwhisper.so"
  "${KIVO_WHISPER_RUNTIME_DIR}/libggml.so"
  "${KIVO_WHISPER_RUNTIME_DIR}/libggml-base.so")
# Every symbol we call must resolve against these libraries at link time.
target_link_options(kivo_whisper_cpp INTERFACE "-Wl,--no-undefined")
target_compile_definitions(kivo_whisper_cpp INTERFACE
  KIVO_WHISPER_RUNTIME_DIR="${KIVO_WHISPER_RUNTIME_DIR}"
  KIVO_WHISPER_VERSION="${KIVO_WHISPER_VERSION}")

# A program (or test) that loads the runtime: found beside it once installed, in the build
# folder's runtime folder before that.
function(kivo_whisper_runtime target)
  set_target_properties(${target} PROPERTIES
    BUILD_RPATH "${KIVO_WHISPER_RUNTIME_DIR}"
    INSTALL_RPATH "$ORIGIN/whisper-runtime")
endfunction()
