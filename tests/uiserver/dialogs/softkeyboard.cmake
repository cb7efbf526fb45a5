# uiserver_softkeyboard: in-process tests (offscreen, 96 DPI).
add_executable(uiserver_softkeyboard_tests
  dialogs_test_main.cpp
  SoftKeyboardTests.cpp)
target_link_libraries(uiserver_softkeyboard_tests PRIVATE
  uiserver_softkeyboard kqtest_support
  Qt5::Widgets Qt5::Test GTest::gtest Threads::Threads)
target_compile_definitions(uiserver_softkeyboard_tests PRIVATE
  KQ_DIALOG_ARTIFACTS="${artifacts}")
kq_sanitize(uiserver_softkeyboard_tests)
add_dependencies(uiserver_softkeyboard_tests uiserver_rcc)

gtest_discover_tests(uiserver_softkeyboard_tests
  TEST_PREFIX "uiserver_dialogs."
  DISCOVERY_MODE PRE_TEST
  # main() puts them on the offscreen platform at 96 DPI.
  PROPERTIES LABELS unit TIMEOUT 120)
