# The bank library's certificate readers and card key conversions, compiled
# from their sources: the fuzz build has no bank library targets.
find_package(OpenSSL 3.0 REQUIRED)

set(kq_fuzz_cert_sources
  ${PROJECT_SOURCE_DIR}/bankapi/cert/CertTime.cpp
  ${PROJECT_SOURCE_DIR}/bankapi/cert/CertReader.cpp
  ${PROJECT_SOURCE_DIR}/bankapi/cert/CertNames.cpp
  ${PROJECT_SOURCE_DIR}/bankapi/cert/CardKeys.cpp
  ${PROJECT_SOURCE_DIR}/bankapi/cert/CertUtilities.cpp)

# Certificates in DER and DN texts (key containers, caller texts).
kq_fuzz_target(bankapi_cert_readers
  SOURCES CertReaders.cpp ${kq_fuzz_cert_sources}
  LIBS OpenSSL::Crypto)

# The card's raw public keys (token manager answers).
kq_fuzz_target(bankapi_card_pubkeys
  SOURCES CardPubKeys.cpp ${PROJECT_SOURCE_DIR}/bankapi/cert/CardKeys.cpp
  LIBS OpenSSL::Crypto)

foreach(name bankapi_cert_readers bankapi_card_pubkeys)
  foreach(target fuzz_${name} fuzz_${name}_replay)
    if(TARGET ${target})
      target_compile_definitions(${target} PRIVATE OPENSSL_API_COMPAT=30000 OPENSSL_NO_DEPRECATED)
    endif()
  endforeach()
endforeach()
