# Checks every include of the C++ folders against the layer map: one of
# core/, app/, server/ or tools/, quoted or in angle brackets, must name the
# file's own folder or one the map lets it use; a relative one must stay in
# the file's folder.
#   cmake -DMAP=<layers.cmake> -DROOT=<source tree> [-DSTAMP=<file>] -P check_layers.cmake
# Fails with one line per forbidden include (file:line, the included layer
# and the layers the folder may use); writes STAMP when all is well.
cmake_minimum_required(VERSION 3.25)

if(NOT MAP OR NOT ROOT)
  message(FATAL_ERROR "check_layers: MAP and ROOT must be given")
endif()
include(${MAP})

# Every include, quoted or in angle brackets; the path is the second group.
set(include_regex "^[ \t]*#[ \t]*include[ \t]*([<\"])([^\">]+)[\">]")

# The folder a file belongs to: the longest folder of the map that holds it.
function(layer_of rel out)
  set(best "")
  string(LENGTH "" best_len)
  foreach(folder IN LISTS PELVARIX_LAYER_FOLDERS)
    string(LENGTH "${folder}" len)
    string(FIND "${rel}" "${folder}/" at)
    if(at EQUAL 0 AND len GREATER best_len)
      set(best "${folder}")
      set(best_len ${len})
    endif()
  endforeach()
  set(${out} "${best}" PARENT_SCOPE)
endfunction()

set(faults "")
set(checked 0)
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${ROOT}
  ${ROOT}/core/*.cpp ${ROOT}/core/*.h ${ROOT}/app/*.cpp ${ROOT}/app/*.h
  ${ROOT}/server/src/*.cpp ${ROOT}/server/src/*.h ${ROOT}/tools/*.cpp ${ROOT}/tools/*.h)
foreach(rel IN LISTS files)
  layer_of("${rel}" folder)
  if(folder STREQUAL "")
    # Files of core/ and app/ outside the map are a folder the map lacks.
    if(rel MATCHES "^(core|app)/")
      string(APPEND faults "${ROOT}/${rel}: its folder is not in the layer map (${MAP})\n")
    endif()
    continue()
  endif()
  math(EXPR checked "${checked} + 1")
  file(STRINGS ${ROOT}/${rel} lines REGEX "${include_regex}")
  get_filename_component(dir "${rel}" DIRECTORY)
  foreach(line IN LISTS lines)
    string(REGEX MATCH "${include_regex}" m "${line}")
    set(path "${CMAKE_MATCH_2}")
    set(fault "")
    if(path MATCHES "^(core|app|server|tools)/")
      # A folder of the tree, named from its top: the folder of the map that
      # holds it, else its first two parts.
      layer_of("${path}" used)
      if(used STREQUAL "")
        string(REGEX MATCH "^[^/]+/[^/]+" used "${path}")
      endif()
      if(used STREQUAL folder OR used IN_LIST PELVARIX_USES_${folder})
        continue()
      endif()
      set(allowed "${PELVARIX_USES_${folder}}")
      string(REPLACE ";" ", " allowed "${allowed}")
      if(allowed STREQUAL "")
        set(allowed "nothing else")
      endif()
      set(fault "${folder} may not include from ${used} (it may use: ${allowed})")
    elseif(path MATCHES "(^|/)\\.\\.(/|$)")
      # Relative to the file: it must stay in the file's folder.
      get_filename_component(target "${ROOT}/${dir}/${path}" ABSOLUTE)
      file(RELATIVE_PATH target_rel "${ROOT}" "${target}")
      layer_of("${target_rel}" used)
      if(used STREQUAL folder)
        continue()
      endif()
      set(fault "${folder} may not include ${path} (relative, outside its folder: name it from the top)")
    else()
      continue()
    endif()
    # The line number: the line breaks before the include's line.
    file(READ ${ROOT}/${rel} text)
    string(FIND "\n${text}" "\n${line}" at)
    string(SUBSTRING "${text}" 0 ${at} before)
    string(REGEX MATCHALL "\n" breaks "${before}")
    list(LENGTH breaks number)
    math(EXPR number "${number} + 1")
    string(APPEND faults "${ROOT}/${rel}:${number}: ${fault}\n")
  endforeach()
endforeach()

if(NOT faults STREQUAL "")
  # NOTICE keeps each fault on one line, as compilers write theirs.
  message(NOTICE "${faults}")
  message(FATAL_ERROR "Includes across the layers that the map does not allow (above). Fix the "
    "include, or change the map in ${MAP} if the layer really may use that one.")
endif()
if(checked EQUAL 0)
  message(FATAL_ERROR "check_layers: no file of the map found under ${ROOT}")
endif()
if(STAMP)
  file(WRITE ${STAMP} "${checked} files\n")
endif()
