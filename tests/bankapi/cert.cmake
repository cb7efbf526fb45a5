# Tests of the certificate readers, DN text and card key conversions
# (bankapi_cert). The certificates are made with the openssl tool, which also
# judges what the readers hand out.
if(TARGET bankapi_cert)
  bankapi_add_test(bankapi_cert_tests
    SOURCES
      "${CMAKE_CURRENT_LIST_DIR}/cert/CertFixtures.cpp"
      "${CMAKE_CURRENT_LIST_DIR}/cert/CertTimeTests.cpp"
      "${CMAKE_CURRENT_LIST_DIR}/cert/CertReaderTests.cpp"
      "${CMAKE_CURRENT_LIST_DIR}/cert/CertNamesTests.cpp"
      "${CMAKE_CURRENT_LIST_DIR}/cert/CardKeysTests.cpp"
      "${CMAKE_CURRENT_LIST_DIR}/cert/CertUtilitiesTests.cpp"
    LIBS bankapi_cert platform_testsupport)
endif()
