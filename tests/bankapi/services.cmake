# Tests of the bank library's encodings (bankapi_util) and installation
# checks (bankapi_services), linked from the static libraries with the log
# binding, whose LogA does nothing until bound.
find_program(KQTEST_OPENSSL_PROGRAM openssl REQUIRED)
find_program(KQTEST_ICONV_PROGRAM iconv REQUIRED)

if(TARGET bankapi_util)
  add_executable(bankapi_util_tests
    "${CMAKE_CURRENT_LIST_DIR}/Base64Tests.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/HexTests.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/TextEncodingTests.cpp")
  target_compile_definitions(bankapi_util_tests PRIVATE
    KQTEST_OPENSSL="${KQTEST_OPENSSL_PROGRAM}" KQTEST_ICONV="${KQTEST_ICONV_PROGRAM}")
  target_link_libraries(bankapi_util_tests PRIVATE bankapi_util kqbind_loglibfun_bundle
    kqtest_support GTest::gtest GTest::gtest_main Threads::Threads)
  kq_sanitize(bankapi_util_tests)
  gtest_discover_tests(bankapi_util_tests
    TEST_PREFIX "bankapi."
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS unit)
endif()

if(TARGET bankapi_services)
  # The process checks run copies of /bin/sleep (the start script and PC/SC
  # stand-in tests, scripts) under the daemons' names, which ps would count for any other
  # test doing the same; the rig's token service carries one of them too.
  add_executable(bankapi_services_tests
    "${CMAKE_CURRENT_LIST_DIR}/ServicesTree.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/ServicesDriverFileTests.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/ServicesProcessTests.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/ServicesStartScriptTests.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/ServicesPcscStandInTests.cpp")
  target_link_libraries(bankapi_services_tests PRIVATE bankapi_services kqbind_loglibfun_bundle
    kqtest_support GTest::gtest GTest::gtest_main Threads::Threads ${CMAKE_DL_LIBS})
  # The staged stand-ins it loads and runs (the scripts are staged at
  # configuration).
  add_dependencies(bankapi_services_tests pcsclite_kqv5)
  kq_sanitize(bankapi_services_tests)
  gtest_discover_tests(bankapi_services_tests
    TEST_PREFIX "bankapi."
    DISCOVERY_MODE PRE_TEST
    TEST_LIST bankapi_services_tests_TESTS)
  # Two locks: a list, which discovery would flatten.
  kq_discovered_test_properties(bankapi_services_tests_TESTS
    LABELS unit RESOURCE_LOCK kq_daemon_names kqtokenserver)
endif()
