# The certificate list dialog's tests: a program of their own, with the same
# main(), environment and properties as uiserver_dialogs_tests.
add_executable(uiserver_certlist_tests
  dialogs_test_main.cpp
  CertListDialogTests.cpp)
target_link_libraries(uiserver_certlist_tests PRIVATE
  uiserver_certlistdialog kqtest_support
  Qt5::Widgets Qt5::Test GTest::gtest Threads::Threads)
target_compile_definitions(uiserver_certlist_tests PRIVATE
  KQ_DIALOG_ARTIFACTS="${artifacts}")
kq_sanitize(uiserver_certlist_tests)
add_dependencies(uiserver_certlist_tests uiserver_rcc)

gtest_discover_tests(uiserver_certlist_tests
  TEST_PREFIX "uiserver_dialogs."
  DISCOVERY_MODE PRE_TEST
  # main() puts them on the offscreen platform at 96 DPI.
  PROPERTIES LABELS unit TIMEOUT 120)
