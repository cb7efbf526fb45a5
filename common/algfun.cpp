#include "algfun.h"

#include "LibBinding.h"

#include <iterator>

PFN_KQA_Base64_Encode KQA_Base64_Encode = nullptr;
PFN_KQA_Base64_Decode KQA_Base64_Decode = nullptr;
PFN_KQA_Hash KQA_Hash = nullptr;
PFN_KQA_Hash_Init KQA_Hash_Init = nullptr;
PFN_KQA_Hash_Update KQA_Hash_Update = nullptr;
PFN_KQA_Hash_Final KQA_Hash_Final = nullptr;
PFN_KQA_SM3ZA KQA_SM3ZA = nullptr;
PFN_KQA_Encrypt KQA_Encrypt = nullptr;
PFN_KQA_Decrypt KQA_Decrypt = nullptr;
PFN_KQA_StreamEncrypt_Init KQA_StreamEncrypt_Init = nullptr;
PFN_KQA_StreamEncrypt_Update KQA_StreamEncrypt_Update = nullptr;
PFN_KQA_StreamEncrypt_Final KQA_StreamEncrypt_Final = nullptr;
PFN_KQA_CMAC KQA_CMAC = nullptr;
PFN_KQA_RSA_PubKey_Encrypt_KQKey KQA_RSA_PubKey_Encrypt_KQKey = nullptr;
PFN_KQA_RSA_PubKey_Encrypt_RSAEuro KQA_RSA_PubKey_Encrypt_RSAEuro = nullptr;
PFN_KQA_RSA_PriKey_Decrypt_RSAEuro KQA_RSA_PriKey_Decrypt_RSAEuro = nullptr;
PFN_KQA_RSA_Verify_KQKey KQA_RSA_Verify_KQKey = nullptr;
PFN_KQA_RSA_Verify_RSAEuro KQA_RSA_Verify_RSAEuro = nullptr;
PFN_KQA_RSA_Sign_PKCS1Padding KQA_RSA_Sign_PKCS1Padding = nullptr;
PFN_KQA_RSA_GenKey KQA_RSA_GenKey = nullptr;
PFN_KQA_SM2_VerifySignature KQA_SM2_VerifySignature = nullptr;
PFN_KQA_SM2_Sign KQA_SM2_Sign = nullptr;
PFN_KQA_SM2_Encrypt KQA_SM2_Encrypt = nullptr;
PFN_KQA_SM2_Decrypt KQA_SM2_Decrypt = nullptr;
PFN_KQA_ReverseMemCopy KQA_ReverseMemCopy = nullptr;
PFN_KQA_ReverseData KQA_ReverseData = nullptr;
PFN_KQA_DesMAC KQA_DesMAC = nullptr;
PFN_KQA_SM4MAC KQA_SM4MAC = nullptr;
PFN_KQA_Random KQA_Random = nullptr;
PFN_KQA_GetHashValueSize KQA_GetHashValueSize = nullptr;
PFN_KQA_GetSymmBlockSize KQA_GetSymmBlockSize = nullptr;
PFN_KQA_GetAsymKeyBits KQA_GetAsymKeyBits = nullptr;
PFN_KQA_DecodeX509Cert KQA_DecodeX509Cert = nullptr;

namespace {

// Resolution order: the order in which a missing name is found.
constexpr kq::BoundName kAlgNames[] = {
    KQ_BOUND_NAME(KQA_Base64_Encode),
    KQ_BOUND_NAME(KQA_Base64_Decode),
    KQ_BOUND_NAME(KQA_Hash),
    KQ_BOUND_NAME(KQA_Hash_Init),
    KQ_BOUND_NAME(KQA_Hash_Update),
    KQ_BOUND_NAME(KQA_Hash_Final),
    KQ_BOUND_NAME(KQA_SM3ZA),
    KQ_BOUND_NAME(KQA_Encrypt),
    KQ_BOUND_NAME(KQA_Decrypt),
    KQ_BOUND_NAME(KQA_StreamEncrypt_Init),
    KQ_BOUND_NAME(KQA_StreamEncrypt_Update),
    KQ_BOUND_NAME(KQA_StreamEncrypt_Final),
    KQ_BOUND_NAME(KQA_CMAC),
    KQ_BOUND_NAME(KQA_RSA_PubKey_Encrypt_KQKey),
    KQ_BOUND_NAME(KQA_RSA_PubKey_Encrypt_RSAEuro),
    KQ_BOUND_NAME(KQA_RSA_PriKey_Decrypt_RSAEuro),
    KQ_BOUND_NAME(KQA_RSA_Verify_KQKey),
    KQ_BOUND_NAME(KQA_RSA_Verify_RSAEuro),
    KQ_BOUND_NAME(KQA_RSA_Sign_PKCS1Padding),
    KQ_BOUND_NAME(KQA_RSA_GenKey),
    KQ_BOUND_NAME(KQA_SM2_VerifySignature),
    KQ_BOUND_NAME(KQA_SM2_Sign),
    KQ_BOUND_NAME(KQA_SM2_Encrypt),
    KQ_BOUND_NAME(KQA_SM2_Decrypt),
    KQ_BOUND_NAME(KQA_ReverseMemCopy),
    KQ_BOUND_NAME(KQA_ReverseData),
    KQ_BOUND_NAME(KQA_DesMAC),
    KQ_BOUND_NAME(KQA_SM4MAC),
    KQ_BOUND_NAME(KQA_Random),
    KQ_BOUND_NAME(KQA_GetHashValueSize),
    KQ_BOUND_NAME(KQA_GetSymmBlockSize),
    KQ_BOUND_NAME(KQA_GetAsymKeyBits),
    KQ_BOUND_NAME(KQA_DecodeX509Cert),
};
static_assert(std::size(kAlgNames) == 33, "the algorithm library has 33 names");

kq::LibraryBinding g_algBinding("libkqalg.so", kAlgNames, std::size(kAlgNames),
                                kq::MissingName::Fails);

} // namespace

unsigned long LoadLib_Alg(long, const char* dir)
{
    return g_algBinding.load(dir);
}

void FreeLib_Alg()
{
    g_algBinding.storeAll(nullptr);
    g_algBinding.free();
}
