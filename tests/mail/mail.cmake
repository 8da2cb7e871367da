# The mail import against a real Dovecot: one server for the whole binary,
# started and stopped by CTest fixtures so the stop runs even when a test
# fails or is killed.
add_executable(pelvarix_dovecot_tests ${CMAKE_CURRENT_LIST_DIR}/dovecot_imap.cpp ${CMAKE_CURRENT_LIST_DIR}/../test_support.cpp)
target_link_libraries(pelvarix_dovecot_tests PRIVATE pelvarix_core pelvarix_commands pelvarix_warnings GTest::gtest_main)
# The process that the kill test starts and kills while it checks mail.
add_executable(pelvarix_mail_check_child ${CMAKE_CURRENT_LIST_DIR}/mail_check_child.cpp)
target_link_libraries(pelvarix_mail_check_child PRIVATE pelvarix_core pelvarix_commands pelvarix_warnings)
add_dependencies(pelvarix_dovecot_tests pelvarix_mail_check_child)
target_compile_definitions(pelvarix_dovecot_tests PRIVATE
  PELVARIX_MAIL_CHILD_BIN="$<TARGET_FILE:pelvarix_mail_check_child>")
set(PELVARIX_DOVECOT_STATE ${CMAKE_CURRENT_BINARY_DIR}/dovecot.state)
add_test(NAME Mail.DovecotStart COMMAND ${CMAKE_CURRENT_LIST_DIR}/dovecot.sh start ${PELVARIX_DOVECOT_STATE})
set_tests_properties(Mail.DovecotStart PROPERTIES FIXTURES_SETUP mail_dovecot TIMEOUT 60)
add_test(NAME Mail.DovecotStop COMMAND ${CMAKE_CURRENT_LIST_DIR}/dovecot.sh stop ${PELVARIX_DOVECOT_STATE})
set_tests_properties(Mail.DovecotStop PROPERTIES FIXTURES_CLEANUP mail_dovecot TIMEOUT 60)
gtest_discover_tests(pelvarix_dovecot_tests DISCOVERY_TIMEOUT 60
  PROPERTIES FIXTURES_REQUIRED mail_dovecot ENVIRONMENT PELVARIX_DOVECOT_STATE=${PELVARIX_DOVECOT_STATE} TIMEOUT 120)
