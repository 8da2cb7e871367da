# The smoke test of the real window: the program under Xvfb and a private
# session bus, driven through WebKitWebDriver by a small WebDriver client.
find_package(nlohmann_json 3 REQUIRED)
pkg_check_modules(SMOKE_CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(SMOKE_X11 REQUIRED IMPORTED_TARGET x11)

add_executable(pelvarix_smoke_driver ${CMAKE_CURRENT_LIST_DIR}/smoke_driver.cpp)
target_link_libraries(pelvarix_smoke_driver
  PRIVATE PkgConfig::SMOKE_CURL PkgConfig::SMOKE_X11 nlohmann_json::nlohmann_json pelvarix_warnings)

add_test(NAME Smoke.Window
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/run-smoke.sh $<TARGET_FILE:pelvarix> $<TARGET_FILE:pelvarix_smoke_driver>
          ${PROJECT_BINARY_DIR} $<TARGET_FILE:pelvarix-server> $<TARGET_FILE:pelvarix-devhost>)
set_tests_properties(Smoke.Window PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300 RUN_SERIAL TRUE)
