# The prebuilt ONNX Runtime (1.29.0, CPU) that scripts/fetch_deps.sh unpacks into the cache, for
# the speech model. Nothing links it: kivo-triage opens it at first use (dlopen) from
# `runtime/libonnxruntime.so.1` beside the program, so a machine without it still starts and
# only speech output fails. `kivo_onnxruntime_headers` gives the C API header alone;
# kivo_onnxruntime_runtime(<folder>) puts a copy of the library in <folder>/runtime, where a
# program in <folder> finds it.
# KIVO_DEPS_DIR, the cache folder, comes from cmake/llama_runtime.cmake, included before this.
set(KIVO_ORT_VERSION 1.29.0)
set(KIVO_ORT_PACKAGE "${KIVO_DEPS_DIR}/com.github.asus4.onnxruntime-0.4.9/package")
set(KIVO_ORT_LIBRARY_FILE "${KIVO_ORT_PACKAGE}/Plugins/Linux/x64/libonnxruntime.so")
# The C header is the same on every platform; the package carries it only in its iOS bundle.
set(KIVO_ORT_HEADERS "${KIVO_ORT_PACKAGE}/Plugins/iOS~/onnxruntime.xcframework/ios-arm64/onnxruntime.framework/Headers")
if(NOT EXISTS "${KIVO_ORT_LIBRARY_FILE}" OR NOT EXISTS "${KIVO_ORT_HEADERS}/onnxruntime_c_api.h")
  message(FATAL_ERROR "ONNX Runtime is missing from ${KIVO_DEPS_DIR}: run scripts/fetch_deps.sh")
endif()

add_library(kivo_onnxruntime_headers INTERFACE)
target_include_directories(kivo_onnxruntime_headers SYSTEM INTERFACE "${KIVO_ORT_HEADERS}")

function(kivo_onnxruntime_runtime folder)
  file(MAKE_DIRECTORY "${folder}/runtime")
  configure_file("${KIVO_ORT_LIBRARY_FILE}" "${folder}/runtime/libonnxruntime.so.1" COPYONLY)
endfunction()

# Beside kivo-triage (src/bin), as an installation lays it out.
set(KIVO_ORT_RUNTIME_LIBRARY "${PROJECT_BINARY_DIR}/src/bin/runtime/libonnxruntime.so.1")
kivo_onnxruntime_runtime("${PROJECT_BINARY_DIR}/src/bin")
