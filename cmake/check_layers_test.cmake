# Runs check_layers.cmake on the source tree (it must pass) and on a small
# tree with planted includes across the layers, quoted, in angle brackets,
# relative, and of the server and the tools (it must fail and name each
# file, line and layer).
#   cmake -DMAP=<layers.cmake> -DROOT=<source tree> -DWORK=<scratch folder> -P check_layers_test.cmake
cmake_minimum_required(VERSION 3.25)

set(check ${CMAKE_CURRENT_LIST_DIR}/check_layers.cmake)

function(run_check root result_var output_var)
  execute_process(COMMAND ${CMAKE_COMMAND} -DMAP=${MAP} -DROOT=${root} -P ${check}
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(${result_var} ${result} PARENT_SCOPE)
  set(${output_var} "${out}${err}" PARENT_SCOPE)
endfunction()

run_check(${ROOT} result output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "The source tree fails the layer check:\n${output}")
endif()

file(REMOVE_RECURSE ${WORK})
file(WRITE ${WORK}/core/store/planted.cpp [[
#include "core/store/planted.h"

#include "core/util/result.h"
#include "app/state/app_state.h"
  #  include "core/json/write.h"
// #include "app/commands/call.h"
#include <core/search/search.h>
#include <vector>
#include "../json/records.h"
#include "../util/result.h"
#include "server/src/storage.h"
#include <tools/datagen/datagen.h>
#include "./planted.h"
#include "sub/../planted.h"
]])
file(WRITE ${WORK}/app/sync/planted.h [[
// One include upwards.
#pragma once
#include "app/state/app_state.h"
#include "app/commands/call.h"
#include <app/clip/web_clip.h>
#include "../../tools/devhost/server.h"
#include "server/tests/test_server.h"
]])
file(WRITE ${WORK}/core/util/fine.h [[
#include "core/util/result.h"
#include <string>
]])
run_check(${WORK} result output)
if(result EQUAL 0)
  message(FATAL_ERROR "The planted includes pass the layer check:\n${output}")
endif()
set(expected
  "core/store/planted.cpp:4: core/store may not include from app/state"
  "core/store/planted.cpp:5: core/store may not include from core/json"
  "core/store/planted.cpp:7: core/store may not include from core/search"
  "core/store/planted.cpp:9: core/store may not include ../json/records.h"
  "core/store/planted.cpp:10: core/store may not include ../util/result.h"
  "core/store/planted.cpp:11: core/store may not include from server/src"
  "core/store/planted.cpp:12: core/store may not include from tools/datagen"
  "app/sync/planted.h:4: app/sync may not include from app/commands"
  "app/sync/planted.h:5: app/sync may not include from app/clip"
  "app/sync/planted.h:6: app/sync may not include ../../tools/devhost/server.h"
  "app/sync/planted.h:7: app/sync may not include from server/tests")
foreach(line IN LISTS expected)
  string(FIND "${output}" "${line}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "The layer check does not report \"${line}\":\n${output}")
  endif()
endforeach()
# Allowed includes, the folder's own, system headers, relative ones inside
# the folder and a commented-out one are not faults.
foreach(fine "planted.cpp:1:" "planted.cpp:3:" "planted.cpp:6:" "planted.cpp:8:" "planted.cpp:13:"
        "planted.cpp:14:" "planted.h:3:" "fine.h")
  string(FIND "${output}" "${fine}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "The layer check reports an allowed include (${fine}):\n${output}")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK})
