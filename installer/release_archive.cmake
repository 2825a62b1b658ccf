# Makes the release archive kivo_setup carries, and the C++ source that embeds it.
# Run as: cmake -DBIN=<programs folder> -DRESOURCES=<front-end folder> -DICON=<icon placeholder>
#   -DRUNTIME_LIST=<file, or empty to compute it> -DPYTHON=<python3> -DLIST_SCRIPT=<runtime_list.py>
#   -DZIP_SCRIPT=<release_zip.py>
#   -DEXTRA_LIST=<runtime-extra.list> [-DDEBS_CACHE=<folder>] [-DWITH_PROGRAMS=ON]
#   -DSTAGE=<empty folder, the cwd> -DOUT=<zip> -DSOURCE=<file.cpp> -P release_archive.cmake
# The programs are copied only with WITH_PROGRAMS, which the build gives when this step waits
# for them to be linked: a program copied while its linker still writes it would go into the
# archive cut short. Without them the release fails validation rather than the build.
# Symbolic links are stored as the files they lead to (extraction makes plain files only).
# Entries carry one fixed time and nothing else that varies, so an unchanged release gives the
# same bytes, and OUT and SOURCE are rewritten only when the archive changed (its SHA-256 sits
# in SOURCE: the compiler cannot see the file behind .incbin).
foreach(var BIN RESOURCES ICON STAGE OUT SOURCE)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "release_archive.cmake needs ${var}")
  endif()
endforeach()
set(programs kivo-triage kivo_inference kivo_inference_gpu kivo_whisper kivo_nllb)

file(GLOB old LIST_DIRECTORIES true "${STAGE}/*")
if(old)
  file(REMOVE_RECURSE ${old})
endif()

# Copies every file below `from` to `to`, links resolved.
function(kivo_copy_tree from to)
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${from}" "${from}/*")
  file(MAKE_DIRECTORY "${to}")
  foreach(rel IN LISTS files)
    file(REAL_PATH "${from}/${rel}" real)
    get_filename_component(dir "${to}/${rel}" DIRECTORY)
    file(MAKE_DIRECTORY "${dir}")
    file(COPY_FILE "${real}" "${to}/${rel}")
  endforeach()
  # Empty folders count: a runtime of one empty folder is a runtime.
  file(GLOB_RECURSE dirs LIST_DIRECTORIES true RELATIVE "${from}" "${from}/*")
  foreach(rel IN LISTS dirs)
    if(IS_DIRECTORY "${from}/${rel}")
      file(MAKE_DIRECTORY "${to}/${rel}")
    endif()
  endforeach()
endfunction()

set(paths "")
set(elf_files "")
if(NOT WITH_PROGRAMS)
  set(programs "")
endif()
foreach(program IN LISTS programs)
  if(EXISTS "${BIN}/${program}")
    file(REAL_PATH "${BIN}/${program}" real)
    file(COPY_FILE "${real}" "${STAGE}/${program}")
    list(APPEND paths "${program}")
    list(APPEND elf_files "${STAGE}/${program}")
  endif()
endforeach()
kivo_copy_tree("${RESOURCES}" "${STAGE}/resources")
# The icon is resources/icon.ico. The front end's own is Icon.ico, and the installer keys
# names without case (two names differing only in case are refused), so it is carried once,
# under the icon's name; nothing fetches it by the other. The placeholder stands in for none.
file(GLOB icons LIST_DIRECTORIES false "${STAGE}/resources/*")
list(FILTER icons INCLUDE REGEX "/[Ii][Cc][Oo][Nn]\\.[Ii][Cc][Oo]$")
list(FILTER icons EXCLUDE REGEX "/icon\\.ico$")
if(icons AND NOT EXISTS "${STAGE}/resources/icon.ico")
  list(GET icons 0 front_end_icon)
  file(RENAME "${front_end_icon}" "${STAGE}/resources/icon.ico")
endif()
if(NOT EXISTS "${STAGE}/resources/icon.ico")
  file(COPY_FILE "${ICON}" "${STAGE}/resources/icon.ico")
endif()
list(APPEND paths resources dependencies)
if(EXISTS "${BIN}/runtime")
  kivo_copy_tree("${BIN}/runtime" "${STAGE}/runtime")
  list(APPEND paths runtime)
  file(GLOB_RECURSE runtime_files LIST_DIRECTORIES false "${STAGE}/runtime/*")
  list(APPEND elf_files ${runtime_files})
endif()

file(MAKE_DIRECTORY "${STAGE}/dependencies")
if(RUNTIME_LIST)
  file(COPY_FILE "${RUNTIME_LIST}" "${STAGE}/dependencies/runtime.list")
else()
  execute_process(COMMAND "${PYTHON}" "${LIST_SCRIPT}" "${STAGE}/dependencies/runtime.list" "${EXTRA_LIST}" ${elf_files}
                  RESULT_VARIABLE listed)
  if(NOT listed EQUAL 0)
    message(FATAL_ERROR "runtime.list could not be made")
  endif()
endif()
if(DEBS_CACHE)
  execute_process(COMMAND "${PYTHON}" "${LIST_SCRIPT}" --debs "${STAGE}/dependencies/runtime.list" "${DEBS_CACHE}"
                          "${STAGE}/dependencies" RESULT_VARIABLE fetched)
  if(NOT fetched EQUAL 0)
    message(FATAL_ERROR "the runtime's packages could not be gathered")
  endif()
endif()

# Python's zip writer rather than file(ARCHIVE_CREATE): that one stores each staged file's access
# and change times, so a release staged again never gave the same bytes.
execute_process(COMMAND "${PYTHON}" "${ZIP_SCRIPT}" "${OUT}.new" ${paths} RESULT_VARIABLE zipped)
if(NOT zipped EQUAL 0)
  message(FATAL_ERROR "the release archive could not be written")
endif()
# The staged copy is not needed once the archive holds it (with the real programs it is as big
# as they are).
file(GLOB staged LIST_DIRECTORIES true "${STAGE}/*")
if(staged)
  file(REMOVE_RECURSE ${staged})
endif()
file(SHA256 "${OUT}.new" sum)
set(old_sum "")
if(EXISTS "${OUT}" AND EXISTS "${SOURCE}")
  file(SHA256 "${OUT}" old_sum)
endif()
if(sum STREQUAL old_sum)
  file(REMOVE "${OUT}.new")
  return()
endif()
file(RENAME "${OUT}.new" "${OUT}")
string(REPLACE "\\" "\\\\" zip_path "${OUT}")
string(REPLACE "\"" "\\\"" zip_path "${zip_path}")
string(REPLACE "\\" "\\\\" zip_path "${zip_path}")
string(REPLACE "\"" "\\\"" zip_path "${zip_path}")
file(WRITE "${SOURCE}" "// Generated by release_archive.cmake; do not edit. sha256 ${sum}
#include \"installer/embedded_release.hpp\"

__asm__(
    \".pushsection .rodata.kivo_release,\\\"a\\\"\\n\"
    \".global kivo_release_archive\\n.hidden kivo_release_archive\\n\"
    \".global kivo_release_archive_end\\n.hidden kivo_release_archive_end\\n\"
    \".balign 16\\nkivo_release_archive:\\n.incbin \\\"${zip_path}\\\"\\nkivo_release_archive_end:\\n\"
    \".popsection\\n\");

extern \"C\" const char kivo_release_archive[];
extern \"C\" const char kivo_release_archive_end[];

namespace kivo::installer {
std::string_view embedded_release_archive() {
  return {kivo_release_archive, static_cast<std::size_t>(kivo_release_archive_end - kivo_release_archive)};
}
}  // namespace kivo::installer
")
