# The PKCS#7 builders' reading of the signer's certificate (caller data).
# Compiled from their sources: the fuzz build has no bank library targets.
kq_fuzz_target(bankapi_getcertberinfo
  SOURCES
    "${CMAKE_CURRENT_LIST_DIR}/Pkcs7CertInfo.cpp"
    "${PROJECT_SOURCE_DIR}/bankapi/der/Pkcs7Builder.cpp"
    "${PROJECT_SOURCE_DIR}/bankapi/der/BerCodec.cpp"
    "${PROJECT_SOURCE_DIR}/bankapi/der/Sm2Signature.cpp"
  LIBS kqbind_loglibfun_bundle)
