# Checks that a library of the layer map calls only into the libraries the
# map lets it use: every function or object of namespace pelvarix that the
# library needs must be defined in it or in one of those libraries.
#   cmake -DNM=<nm> -DLIB=<archive> -DFOLDER=<folder of the map>
#         -DDEPS=<archive>|<archive>|... [-DSTAMP=<file>] -P check_links.cmake
cmake_minimum_required(VERSION 3.25)

if(NOT NM OR NOT LIB OR NOT FOLDER)
  message(FATAL_ERROR "check_links: NM, LIB and FOLDER must be given")
endif()
string(REPLACE "|" ";" deps "${DEPS}")

# The mangled names of namespace pelvarix in the nm output of `archive`.
function(pelvarix_symbols archive which out)
  execute_process(COMMAND ${NM} ${which} --format=posix ${archive}
    RESULT_VARIABLE result OUTPUT_VARIABLE text ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "check_links: ${NM} failed on ${archive}: ${err}")
  endif()
  # The first field of each line that names something of namespace pelvarix.
  string(REGEX MATCHALL "\n[^ \n]*8pelvarix[^ \n]*" names "\n${text}")
  list(TRANSFORM names STRIP)
  set(${out} ${names} PARENT_SCOPE)
endfunction()

foreach(archive IN LISTS LIB deps)
  pelvarix_symbols(${archive} --defined-only defined)
  foreach(name IN LISTS defined)
    set("have:${name}" TRUE)
  endforeach()
endforeach()

pelvarix_symbols(${LIB} --undefined-only wanted)
set(missing "")
foreach(name IN LISTS wanted)
  if(NOT DEFINED "have:${name}")
    list(APPEND missing ${name})
  endif()
endforeach()

if(missing)
  list(REMOVE_DUPLICATES missing)
  find_program(CXXFILT c++filt)
  if(CXXFILT)
    execute_process(COMMAND ${CXXFILT} ${missing} OUTPUT_VARIABLE shown)
  else()
    string(REPLACE ";" "\n" shown "${missing}")
  endif()
  message(NOTICE "${LIB}: ${FOLDER} calls into layers the map does not let it use:\n${shown}")
  message(FATAL_ERROR "Calls across the layers that the map does not allow (above). Move the code, "
    "or change the map in layers.cmake if the layer really may use that one.")
endif()
if(STAMP)
  file(WRITE ${STAMP} "")
endif()
