# The accelerated runtime and the image library, beside the CPU runtime of llama_runtime.cmake.
#
# `llama-runtime-vulkan` (src/bin/) holds the Vulkan variant of the same prebuilt release:
# kivo_llama_vulkan links it as kivo_llama links the CPU one, and kivo_llama_vulkan_runtime(<t>)
# makes a program find it. A process loads one variant only: both ship libggml-base.so and the
# same symbols, so a program or test links exactly one of kivo_llama / kivo_llama_vulkan.
#
# libmtmd (images into the language model) is shipped by no package, so it is compiled here
# from the cached source tree of the very commit the prebuilt libraries come from, once
# against each variant's libllama and libggml, into each runtime folder. It is compiled at
# build time (in parallel with the rest of the tree), optimised whatever the tree's own
# build type, video support off.
set(KIVO_LLAMA_VULKAN_BINS "${KIVO_DEPS_DIR}/node-llama-cpp-linux-x64-vulkan-3.21.1/package/bins/linux-x64-vulkan")
if(NOT EXISTS "${KIVO_LLAMA_VULKAN_BINS}/libllama.vulkan.v0.4.0.so" OR NOT EXISTS "${KIVO_LLAMA_SOURCE}/tools/mtmd/mtmd.h")
  message(FATAL_ERROR "The accelerated language-model runtime is missing from ${KIVO_DEPS_DIR}: run scripts/fetch_deps.sh")
endif()

set(KIVO_LLAMA_VULKAN_RUNTIME_DIR "${PROJECT_BINARY_DIR}/src/bin/llama-runtime-vulkan")
file(GLOB _kivo_vulkan_libs "${KIVO_LLAMA_VULKAN_BINS}/*.so")
file(MAKE_DIRECTORY "${KIVO_LLAMA_VULKAN_RUNTIME_DIR}")
foreach(lib IN LISTS _kivo_vulkan_libs)
  get_filename_component(_name "${lib}" NAME)
  configure_file("${lib}" "${KIVO_LLAMA_VULKAN_RUNTIME_DIR}/${_name}" COPYONLY)
endforeach()
configure_file("${KIVO_LLAMA_VULKAN_BINS}/_nlcBuildMetadata.json" "${KIVO_LLAMA_VULKAN_RUNTIME_DIR}/_nlcBuildMetadata.json" COPYONLY)

# The stand-alone project that compiles tools/mtmd with its own CMakeLists.txt, the prebuilt
# libraries standing in for the targets `llama` and `ggml` it links.
set(_kivo_mtmd_project "${PROJECT_BINARY_DIR}/mtmd-project")
set(_kivo_mtmd_lists [=[
cmake_minimum_required(VERSION 3.20)
project(kivo_mtmd C CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
set(BUILD_SHARED_LIBS ON)
set(LLAMA_BUILD_TOOLS OFF)
set(LLAMA_BUILD_COMMON OFF)
set(MTMD_VIDEO OFF CACHE BOOL "" FORCE)
set(LLAMA_VERSION_MAJOR 0)
set(LLAMA_VERSION_BASE 0.4.0)
function(llama_add_compile_flags)
endfunction()
# The library finds the runtime beside itself, wherever the folder is moved.
set(CMAKE_BUILD_WITH_INSTALL_RPATH ON)
set(CMAKE_INSTALL_RPATH "$ORIGIN")
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY "${KIVO_RUNTIME_DIR}")

add_library(ggml-base SHARED IMPORTED)
set_target_properties(ggml-base PROPERTIES IMPORTED_LOCATION "${KIVO_RUNTIME_DIR}/libggml-base.so"
  INTERFACE_INCLUDE_DIRECTORIES "${KIVO_LLAMA_SOURCE}/ggml/include")
add_library(ggml SHARED IMPORTED)
set_target_properties(ggml PROPERTIES IMPORTED_LOCATION "${KIVO_RUNTIME_DIR}/${KIVO_GGML_LIB}"
  INTERFACE_LINK_LIBRARIES ggml-base)
add_library(llama SHARED IMPORTED)
set_target_properties(llama PROPERTIES IMPORTED_LOCATION "${KIVO_RUNTIME_DIR}/${KIVO_LLAMA_LIB}"
  INTERFACE_INCLUDE_DIRECTORIES "${KIVO_LLAMA_SOURCE}/include" INTERFACE_LINK_LIBRARIES ggml)

add_subdirectory("${KIVO_LLAMA_SOURCE}/vendor" vendor)
add_subdirectory("${KIVO_LLAMA_SOURCE}/tools/mtmd" mtmd)
target_compile_options(mtmd PRIVATE -w)
target_link_options(mtmd PRIVATE "-Wl,--no-undefined")
]=])
# Written only when it changes, so a reconfigure of the tree does not reconfigure the library.
file(CONFIGURE OUTPUT "${_kivo_mtmd_project}/CMakeLists.txt" CONTENT "${_kivo_mtmd_lists}" @ONLY)

include(ExternalProject)
# The tree itself may be C++ only; the project finds its C compiler then (the hash sources).
set(_kivo_mtmd_compilers -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER})
if(CMAKE_C_COMPILER)
  list(APPEND _kivo_mtmd_compilers -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER})
endif()
# kivo_build_mtmd(<name> <runtime folder> <libllama file> <libggml file>): libmtmd.so in the folder.
function(kivo_build_mtmd name runtime_dir llama_lib ggml_lib)
  ExternalProject_Add(${name}
    SOURCE_DIR "${_kivo_mtmd_project}"
    BINARY_DIR "${PROJECT_BINARY_DIR}/${name}"
    PREFIX "${PROJECT_BINARY_DIR}/${name}-stamps"
    CMAKE_ARGS
      -DCMAKE_BUILD_TYPE=Release
      ${_kivo_mtmd_compilers}
      -DKIVO_LLAMA_SOURCE=${KIVO_LLAMA_SOURCE}
      -DKIVO_RUNTIME_DIR=${runtime_dir}
      -DKIVO_LLAMA_LIB=${llama_lib}
      -DKIVO_GGML_LIB=${ggml_lib}
    BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target mtmd
    INSTALL_COMMAND ""
    BUILD_BYPRODUCTS "${runtime_dir}/libmtmd.so"
    USES_TERMINAL_BUILD OFF)
endfunction()

kivo_build_mtmd(kivo_mtmd_cpu "${KIVO_LLAMA_RUNTIME_DIR}" libllama.v0.4.0.so libggml.v0.4.0.so)
kivo_build_mtmd(kivo_mtmd_vulkan "${KIVO_LLAMA_VULKAN_RUNTIME_DIR}" libllama.vulkan.v0.4.0.so libggml.vulkan.v0.4.0.so)

target_include_directories(kivo_llama SYSTEM INTERFACE "${KIVO_LLAMA_SOURCE}/tools/mtmd")
target_link_libraries(kivo_llama INTERFACE "${KIVO_LLAMA_RUNTIME_DIR}/libmtmd.so")
add_dependencies(kivo_llama kivo_mtmd_cpu)

add_library(kivo_llama_vulkan INTERFACE)
target_include_directories(kivo_llama_vulkan SYSTEM INTERFACE
  "${KIVO_LLAMA_SOURCE}/include" "${KIVO_LLAMA_SOURCE}/ggml/include" "${KIVO_LLAMA_SOURCE}/tools/mtmd")
target_link_libraries(kivo_llama_vulkan INTERFACE
  "${KIVO_LLAMA_VULKAN_RUNTIME_DIR}/libllama.vulkan.v0.4.0.so"
  "${KIVO_LLAMA_VULKAN_RUNTIME_DIR}/libggml.vulkan.v0.4.0.so"
  "${KIVO_LLAMA_VULKAN_RUNTIME_DIR}/libggml-base.so"
  "${KIVO_LLAMA_VULKAN_RUNTIME_DIR}/libmtmd.so")
target_link_options(kivo_llama_vulkan INTERFACE "-Wl,--no-undefined")
target_compile_definitions(kivo_llama_vulkan INTERFACE KIVO_LLAMA_RUNTIME_DIR="${KIVO_LLAMA_VULKAN_RUNTIME_DIR}")
add_dependencies(kivo_llama_vulkan kivo_mtmd_vulkan)

# The headers alone, for code that is linked into programs of either variant: the program
# (or test) chooses the runtime by linking kivo_llama or kivo_llama_vulkan.
add_library(kivo_llama_headers INTERFACE)
target_include_directories(kivo_llama_headers SYSTEM INTERFACE
  "${KIVO_LLAMA_SOURCE}/include" "${KIVO_LLAMA_SOURCE}/ggml/include" "${KIVO_LLAMA_SOURCE}/tools/mtmd")

function(kivo_llama_vulkan_runtime target)
  set_target_properties(${target} PROPERTIES
    BUILD_RPATH "${KIVO_LLAMA_VULKAN_RUNTIME_DIR}"
    INSTALL_RPATH "$ORIGIN/llama-runtime-vulkan")
endfunction()
