# The page's tests under CTest: one fixture that installs the packages and
# builds ui/dist, the Vitest unit tests and the end-to-end suite (node --test,
# Chromium against the dev host), one CTest entry per test file.
find_program(PELVARIX_NODE node)
if(NOT PELVARIX_NODE)
  message(WARNING "node not found: the page's tests are not registered")
else()
  set(PELVARIX_UI_DIR ${PROJECT_SOURCE_DIR}/ui)

  add_test(NAME ui.dist COMMAND ${PELVARIX_UI_DIR}/scripts/ensure-dist.sh)
  set_tests_properties(ui.dist PROPERTIES FIXTURES_SETUP ui_dist TIMEOUT 900)

  file(GLOB_RECURSE PELVARIX_UI_UNIT_TESTS CONFIGURE_DEPENDS
    ${PELVARIX_UI_DIR}/src/*.test.ts ${PELVARIX_UI_DIR}/src/*.test.tsx)
  foreach(test_file ${PELVARIX_UI_UNIT_TESTS})
    file(RELATIVE_PATH rel ${PELVARIX_UI_DIR} ${test_file})
    add_test(NAME ui.unit.${rel}
      COMMAND ${PELVARIX_NODE} ${PELVARIX_UI_DIR}/node_modules/vitest/vitest.mjs run ${rel}
      WORKING_DIRECTORY ${PELVARIX_UI_DIR})
    set_tests_properties(ui.unit.${rel} PROPERTIES FIXTURES_REQUIRED ui_dist TIMEOUT 300
      ENVIRONMENT "NO_COLOR=1;CI=true")
  endforeach()

  # One browser test at a time: two beside each other on a small machine
  # stretch the timings they check (typing pauses, save delays).
  file(GLOB PELVARIX_UI_E2E_TESTS CONFIGURE_DEPENDS ${PELVARIX_UI_DIR}/e2e/*.test.mjs)
  foreach(test_file ${PELVARIX_UI_E2E_TESTS})
    get_filename_component(name ${test_file} NAME_WE)
    add_test(NAME ui.e2e.${name} COMMAND ${PELVARIX_NODE} --test ${test_file}
      WORKING_DIRECTORY ${PELVARIX_UI_DIR})
    set_tests_properties(ui.e2e.${name} PROPERTIES FIXTURES_REQUIRED ui_dist TIMEOUT 600 RESOURCE_LOCK browser
      ENVIRONMENT "PELVARIX_DEVHOST=$<TARGET_FILE:pelvarix-devhost>;PELVARIX_SERVER=$<TARGET_FILE:pelvarix-server>;PELVARIX_UI_DIST=${PELVARIX_UI_DIR}/dist;PELVARIX_SCREENSHOT_DIR=${CMAKE_BINARY_DIR}/screenshots")
  endforeach()
endif()
