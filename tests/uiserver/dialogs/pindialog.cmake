# uiserver_pindialog: in-process tests (offscreen, 96 DPI).
add_executable(uiserver_pindialog_tests
  dialogs_test_main.cpp
  PINDialogTests.cpp)
target_link_libraries(uiserver_pindialog_tests PRIVATE
  uiserver_pindialog kqtest_support
  Qt5::Widgets Qt5::Test GTest::gtest Threads::Threads)
target_compile_definitions(uiserver_pindialog_tests PRIVATE
  KQ_DIALOG_ARTIFACTS="${artifacts}")
kq_sanitize(uiserver_pindialog_tests)
add_dependencies(uiserver_pindialog_tests uiserver_rcc)

gtest_discover_tests(uiserver_pindialog_tests
  TEST_PREFIX "uiserver_dialogs."
  DISCOVERY_MODE PRE_TEST
  # main() puts them on the offscreen platform at 96 DPI.
  PROPERTIES LABELS unit TIMEOUT 120)
