# Tests of the BER/DER codec and the DER form of SM2 signatures.
if(TARGET bankapi_der)
  bankapi_add_test(bankapi_ber_codec_tests
    SOURCES "${CMAKE_CURRENT_LIST_DIR}/der/BerCodecTests.cpp"
            "${CMAKE_CURRENT_LIST_DIR}/der/Sm2SignatureTests.cpp"
    LIBS bankapi_der kqtest_support kqbind_loglibfun_bundle)
endif()
