# The bank library's SM2 decoders: DER cipher texts (AsymDec's input) and
# the issuing CA's enveloped keys. Compiled from their sources: the fuzz
# build has no bank library targets. The challenge password is the unit's
# build setting; the decoders do not use it.
set(kq_sm2_der_sources
  ${PROJECT_SOURCE_DIR}/bankapi/der/Sm2Der.cpp
  ${PROJECT_SOURCE_DIR}/bankapi/der/Sm2Signature.cpp
  ${PROJECT_SOURCE_DIR}/bankapi/der/BerCodec.cpp)
kq_fuzz_target(bankapi_sm2_cipher SOURCES Sm2CipherData.cpp ${kq_sm2_der_sources})
kq_fuzz_target(bankapi_sm2_envelope SOURCES Sm2Envelope.cpp ${kq_sm2_der_sources})
foreach(name bankapi_sm2_cipher bankapi_sm2_envelope)
  if(KQ_FUZZ)
    set(target fuzz_${name})
  else()
    set(target fuzz_${name}_replay)
  endif()
  target_compile_definitions(${target} PRIVATE KQ_BANK_REQ_CHALLENGE_PASSWORD="000000")
endforeach()
