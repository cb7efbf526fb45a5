# Tests of the SM2 DER structures and kqdertool's SM2 commands (openssl as
# the judge). The challenge password comes from the library's build setting.
if(TARGET bankapi_der)
  bankapi_add_test(bankapi_sm2_der_tests
    SOURCES "${CMAKE_CURRENT_LIST_DIR}/der/Sm2DerTests.cpp"
    LIBS bankapi_der platform_testsupport kqbind_loglibfun_bundle)
  # kqdertool is defined later, in tests/tools.
  target_compile_definitions(bankapi_sm2_der_tests PRIVATE
    SM2_FIXTURES="${CMAKE_CURRENT_LIST_DIR}/der/fixtures/"
    KQDERTOOL="$<TARGET_FILE:kqdertool>"
    KQ_BANK_REQ_CHALLENGE_PASSWORD="${KQ_BANK_REQ_CHALLENGE_PASSWORD}")
  add_dependencies(bankapi_sm2_der_tests kqdertool)
endif()
