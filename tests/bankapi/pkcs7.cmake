# The PKCS#7 builders: layouts and refusals in-process, and their messages
# judged by the openssl tool (compared with its own, verified, SM2
# signatures checked one by one). The program defines the LogA pointer the
# builders log through and captures the log.
bankapi_add_test(bankapi_pkcs7_tests
  SOURCES
    "${CMAKE_CURRENT_LIST_DIR}/der/Pkcs7BuilderTests.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/der/Pkcs7OpensslTests.cpp"
  LIBS bankapi_der platform_testsupport)
target_compile_definitions(bankapi_pkcs7_tests PRIVATE KQDERTOOL="$<TARGET_FILE:kqdertool>")
add_dependencies(bankapi_pkcs7_tests kqdertool)
