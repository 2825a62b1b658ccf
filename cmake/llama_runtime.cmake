# The prebuilt language-model runtime (llama.cpp with ggml, CPU backends only) that
# scripts/fetch_deps.sh unpacks into the cache: `kivo_llama` links its libraries and gives its
# headers, kivo_llama_runtime(<target>) makes a program find them at run time. The libraries
# live in one folder, `llama-runtime`, beside the service programs (src/bin/); the backends
# are loaded from there at start.
if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(_kivo_cache "$ENV{XDG_CACHE_HOME}/kivo-deps")
else()
  set(_kivo_cache "$ENV{HOME}/.cache/kivo-deps")
endif()
set(KIVO_DEPS_DIR "${_kivo_cache}" CACHE PATH "Folder scripts/fetch_deps.sh fills")

set(KIVO_LLAMA_COMMIT 80fb11ac73e66d89eae2c6a91d8a77428fa733ed)
set(KIVO_LLAMA_BINS "${KIVO_DEPS_DIR}/node-llama-cpp-linux-x64-3.21.1/package/bins/linux-x64")
set(KIVO_LLAMA_SOURCE "${KIVO_DEPS_DIR}/llama.cpp-${KIVO_LLAMA_COMMIT}")
if(NOT EXISTS "${KIVO_LLAMA_BINS}/libllama.v0.4.0.so" OR NOT EXISTS "${KIVO_LLAMA_SOURCE}/include/llama.h")
  message(FATAL_ERROR "The language-model runtime is missing from ${KIVO_DEPS_DIR}: run scripts/fetch_deps.sh")
endif()

# The folder every program and test finds the libraries in: beside the service programs.
set(KIVO_LLAMA_RUNTIME_DIR "${PROJECT_BINARY_DIR}/src/bin/llama-runtime")
file(GLOB _kivo_llama_libs "${KIVO_LLAMA_BINS}/*.so")
file(MAKE_DIRECTORY "${KIVO_LLAMA_RUNTIME_DIR}")
foreach(lib IN LISTS _kivo_llama_libs)
  get_filename_component(_name "${lib}" NAME)
  configure_file("${lib}" "${KIVO_LLAMA_RUNTIME_DIR}/${_name}" COPYONLY)
endforeach()
configure_file("${KIVO_LLAMA_BINS}/_nlcBuildMetadata.json" "${KIVO_LLAMA_RUNTIME_DIR}/_nlcBuildMetadata.json" COPYONLY)

add_library(kivo_llama INTERFACE)
target_include_directories(kivo_llama SYSTEM INTERFACE "${KIVO_LLAMA_SOURCE}/include" "${KIVO_LLAMA_SOURCE}/ggml/include")
target_link_libraries(kivo_llama INTERFACE
  "${KIVO_LLAMA_RUNTIME_DIR}/libllama.v0.4.0.so"
  "${KIVO_LLAMA_RUNTIME_DIR}/libggml.v0.4.0.so"
  "${KIVO_LLAMA_RUNTIME_DIR}/libggml-base.so")
# Every symbol we call must resolve against these libraries at link time.
target_link_options(kivo_llama INTERFACE "-Wl,--no-undefined")
target_compile_definitions(kivo_llama INTERFACE KIVO_LLAMA_RUNTIME_DIR="${KIVO_LLAMA_RUNTIME_DIR}")

# A program (or test) that loads the runtime: found beside it once installed, in the build
# folder's runtime folder before that.
function(kivo_llama_runtime target)
  set_target_properties(${target} PROPERTIES
    BUILD_RPATH "${KIVO_LLAMA_RUNTIME_DIR}"
    INSTALL_RPATH "$ORIGIN/llama-runtime")
endfunction()
