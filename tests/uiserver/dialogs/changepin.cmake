# The PIN quality rules and the change-PIN dialog, in their own program.
add_executable(uiserver_changepin_tests
  dialogs_test_main.cpp
  PinQualityTests.cpp
  ChangePINDialogTests.cpp)
target_link_libraries(uiserver_changepin_tests PRIVATE
  uiserver_changepindialog kqtest_support
  Qt5::Widgets Qt5::Test GTest::gtest Threads::Threads)
target_compile_definitions(uiserver_changepin_tests PRIVATE
  KQ_DIALOG_ARTIFACTS="${artifacts}")
kq_sanitize(uiserver_changepin_tests)
add_dependencies(uiserver_changepin_tests uiserver_rcc)

gtest_discover_tests(uiserver_changepin_tests
  TEST_PREFIX "uiserver_dialogs."
  DISCOVERY_MODE PRE_TEST
  # main() puts them on the offscreen platform at 96 DPI.
  PROPERTIES LABELS unit TIMEOUT 120)
