# Builds the front end and lays out its two copies, as one step of the build:
#   1. unless PREBUILT: `npm run build` in VIEWER with its output in DIST, under the chosen
#      Node.js (NODE_BIN_DIR first on the PATH), after checking that VIEWER/node_modules was
#      installed from the current package-lock.json; RELEASE_DATA, when given, is the folder
#      whose files replace the stand-ins of the release data (KIVO_RELEASE_DATA to the build);
#      PACK_BASE_URL, when given, is the https address the model packs are downloaded from
#      (KIVO_PACK_BASE_URL to the build; empty: the build's default, which names no real host);
#   2. RESOURCES made an exact mirror of DIST (files missing from DIST removed, changed ones
#      copied), the folder beside kivo-triage that the HTTP routers serve;
#   3. OUT, the embedded asset table's source, from DIST (embed_assets.cmake).
# Run as: cmake -DVIEWER=... -DDIST=... -DRESOURCES=... -DOUT=... [-DPREBUILT=ON]
#               [-DNPM=... -DNODE_BIN_DIR=... -DRELEASE_DATA=... -DPACK_BASE_URL=...] -P frontend_build.cmake
cmake_minimum_required(VERSION 3.25)
foreach(var DIST RESOURCES OUT)
  if(NOT ${var})
    message(FATAL_ERROR "frontend_build.cmake needs ${var}")
  endif()
endforeach()

if(NOT PREBUILT)
  set(stamp "${VIEWER}/node_modules/.kivo-lock-sha256")
  file(SHA256 "${VIEWER}/package-lock.json" lock_sum)
  set(installed "")
  if(EXISTS "${stamp}")
    file(STRINGS "${stamp}" installed LIMIT_COUNT 1)
  endif()
  if(NOT installed STREQUAL lock_sum)
    message(FATAL_ERROR "viewer/node_modules was not installed from the current viewer/package-lock.json: "
                        "run `source scripts/common.sh && kivo_setup_node && kivo_viewer_deps`")
  endif()
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -E env "PATH=${NODE_BIN_DIR}:$ENV{PATH}" "KIVO_RELEASE_DATA=${RELEASE_DATA}"
            "KIVO_PACK_BASE_URL=${PACK_BASE_URL}" "${NPM}" run --silent build -- --outDir "${DIST}" --emptyOutDir --logLevel warn
    WORKING_DIRECTORY "${VIEWER}"
    COMMAND_ERROR_IS_FATAL ANY)
endif()
if(NOT EXISTS "${DIST}/index.html")
  message(FATAL_ERROR "the front end's build left no index.html in ${DIST}")
endif()

# The mirror. Directories are compared by their relative names, deepest first when removing.
file(GLOB_RECURSE wanted LIST_DIRECTORIES false RELATIVE "${DIST}" "${DIST}/*")
file(GLOB_RECURSE wanted_dirs LIST_DIRECTORIES true RELATIVE "${DIST}" "${DIST}/*")
if(wanted)
  list(REMOVE_ITEM wanted_dirs ${wanted})
endif()
file(MAKE_DIRECTORY "${RESOURCES}")
file(GLOB_RECURSE present LIST_DIRECTORIES false RELATIVE "${RESOURCES}" "${RESOURCES}/*")
foreach(rel IN LISTS present)
  if(NOT rel IN_LIST wanted)
    file(REMOVE "${RESOURCES}/${rel}")
  endif()
endforeach()
file(GLOB_RECURSE present_dirs LIST_DIRECTORIES true RELATIVE "${RESOURCES}" "${RESOURCES}/*")
if(present)
  list(REMOVE_ITEM present_dirs ${present})
endif()
list(SORT present_dirs ORDER DESCENDING)
foreach(rel IN LISTS present_dirs)
  if(IS_DIRECTORY "${RESOURCES}/${rel}" AND NOT rel IN_LIST wanted_dirs)
    file(REMOVE_RECURSE "${RESOURCES}/${rel}")
  endif()
endforeach()
foreach(rel IN LISTS wanted)
  get_filename_component(parent "${RESOURCES}/${rel}" DIRECTORY)
  file(MAKE_DIRECTORY "${parent}")
  file(COPY_FILE "${DIST}/${rel}" "${RESOURCES}/${rel}" ONLY_IF_DIFFERENT)
endforeach()

set(DIR "${DIST}")
include("${CMAKE_CURRENT_LIST_DIR}/embed_assets.cmake")
