# The bank library's BER decoders walking arbitrary input (certificates,
# cipher texts, PKCS#7 messages from callers and keys).
kq_fuzz_target(bankapi_ber_decoders
  SOURCES BerDecoders.cpp ${PROJECT_SOURCE_DIR}/bankapi/der/BerCodec.cpp)
