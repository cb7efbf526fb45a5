# The waiting dialog's tests, with the staged animations (files/lib/, the
# staged SAFEPATH) and the staged uiserver.rcc.
add_executable(uiserver_waiting_tests
  dialogs_test_main.cpp
  WaitingDialogTests.cpp)
target_link_libraries(uiserver_waiting_tests PRIVATE
  uiserver_waitingdialog kqtextutf8 kqtest_support
  Qt5::Widgets Qt5::Test GTest::gtest Threads::Threads)
target_compile_definitions(uiserver_waiting_tests PRIVATE
  KQ_DIALOG_ARTIFACTS="${artifacts}")
kq_sanitize(uiserver_waiting_tests)
add_dependencies(uiserver_waiting_tests uiserver_rcc uiserver_gifs)
gtest_discover_tests(uiserver_waiting_tests
  TEST_PREFIX "uiserver_dialogs."
  DISCOVERY_MODE PRE_TEST
  # main() puts them on the offscreen platform at 96 DPI.
  PROPERTIES LABELS unit TIMEOUT 120)

# The GIF writer, compiled in here so that the sanitizers see it; its files
# are read back through Qt's GIF plug-in.
add_executable(uiserver_gif_tests
  GifWriterTests.cpp
  ${PROJECT_SOURCE_DIR}/platform/uiserver/gifwriter.cpp)
target_link_libraries(uiserver_gif_tests PRIVATE
  kqtest_support Qt5::Gui GTest::gtest Threads::Threads)
# No window: QImageReader needs only the core application.
kq_sanitize(uiserver_gif_tests)
add_dependencies(uiserver_gif_tests uiserver_gifs)
gtest_discover_tests(uiserver_gif_tests
  TEST_PREFIX "uiserver_gif."
  DISCOVERY_MODE PRE_TEST
  PROPERTIES LABELS unit TIMEOUT 120)
