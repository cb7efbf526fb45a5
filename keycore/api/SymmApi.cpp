// The token API's symmetric keys: loading an AES, SM1 or SSF33 key into a
// key slot of the card, and en/decryption on the card, which the card
// commands do not support. The functions have no handle check of their own:
// the card commands they call check the handle. The definitions take their
// C linkage and visibility from keycore/keycore.h.
//
// Neither a key nor decrypted data reaches a trace line.
#include "keycore/keycore.h"

#include "common/ExportList.h"
#include "keycore/ResultCodes.h"
#include "keycore/api/TokenCall.h"
#include "keycore/card/CryptoCommands.h"

using kq::api::HandleValue;
using kq::api::RunTokenCall;
using kq::api::TokenCall;

namespace {

using InitKeyCommand = unsigned long (*)(long, SymmKeyID, unsigned char*);
using CryptCommand = unsigned long (*)(long, SymmKeyID, KQA_SymmMode, unsigned char*,
                                       unsigned char*, unsigned long, unsigned char*,
                                       unsigned long*, unsigned char);

struct SymmAlgorithm {
    unsigned int id;  ///< KQA_SymmAID
    InitKeyCommand initKey;
    CryptCommand crypt;
};

const SymmAlgorithm kAlgorithms[] = {
    {KQA_SYMM_SSF33, SCardSSF33InitKey, SCardSSF33DeEncrypt},
    {KQA_SYMM_SM1, SCardSM1InitKey, SCardSM1EnDecrypt},
    {KQA_SYMM_AES, SCardAESInitKey, SCardAESDeEncrypt},
};

const SymmAlgorithm* AlgorithmOf(unsigned int id)
{
    for (const SymmAlgorithm& a : kAlgorithms)
        if (a.id == id)
            return &a;
    return nullptr;
}

unsigned long LengthOf(const unsigned long* len)
{
    return len != nullptr ? *len : 0UL;
}

} // namespace

unsigned long KQSymmInitKey(long hDev, unsigned char bSymmKeyID, unsigned int SymmAlgId,
                            unsigned char* pbKey)
{
    return RunTokenCall("KQSymmInitKey", hDev, [&](TokenCall& call) {
        call.enter(" hDev=0x%lx,bSymmKeyID=0x%x,SymmAlgId=0x%x", HandleValue(hDev),
                   static_cast<unsigned>(bSymmKeyID), SymmAlgId);
        const SymmAlgorithm* algorithm = AlgorithmOf(SymmAlgId);
        if (const unsigned long refused = call.check(algorithm != nullptr))
            return refused;
        const unsigned long status = algorithm->initKey(hDev, bSymmKeyID, pbKey);
        return call.exit(status, " hDev=0x%lx,dwRet=0x%lx", HandleValue(hDev));
    });
}

namespace {

/// KQSymmEncrypt (decrypt 0) and KQSymmDecrypt (decrypt 1): one frame, the
/// output data logged only for encryption (a plain text is a secret).
unsigned long RunSymmCrypt(const char* name, unsigned char decrypt, long hDev,
                           unsigned int SymmAlgId, unsigned char bSymmKeyID,
                           unsigned int SymmModel, unsigned char* pbIV, unsigned char* pbData,
                           unsigned long dwDataLen, unsigned char* pbOutData,
                           unsigned long* pdwOutDataLen)
{
    return RunTokenCall(name, hDev, [&](TokenCall& call) {
        call.enter(" hDev=0x%lx,SymmAlgId=0x%x,bSymmKeyID=0x%x,SymmModel=0x%x,dwDataLen=0x%lx",
                   HandleValue(hDev), SymmAlgId, static_cast<unsigned>(bSymmKeyID), SymmModel,
                   dwDataLen);
        const SymmAlgorithm* algorithm = AlgorithmOf(SymmAlgId);
        if (const unsigned long refused = call.check(algorithm != nullptr))
            return refused;
        const unsigned long status =
            algorithm->crypt(hDev, bSymmKeyID, static_cast<KQA_SymmMode>(SymmModel), pbIV, pbData,
                             dwDataLen, pbOutData, pdwOutDataLen, decrypt);
        if (decrypt != 0)
            return call.exit(status, "  hDev=0x%lx,*pdwOutDataLen=0x%lx,dwRet=0x%lx",
                             HandleValue(hDev), LengthOf(pdwOutDataLen));
        const bool done = call.result(status) == KC_RV_OK && pbOutData != nullptr;
        return call.exit(status, "  hDev=0x%lx,pbOutData=%B,*pdwOutDataLen=0x%lx,dwRet=0x%lx",
                         HandleValue(hDev), done ? pbOutData : nullptr,
                         done ? static_cast<int>(LengthOf(pdwOutDataLen)) : 0,
                         LengthOf(pdwOutDataLen));
    });
}

} // namespace

unsigned long KQSymmEncrypt(long hDev, unsigned int SymmAlgId, unsigned char bSymmKeyID,
                            unsigned int SymmModel, unsigned char* pbIV, unsigned char* pbData,
                            unsigned long dwDataLen, unsigned char* pbOutData,
                            unsigned long* pdwOutDataLen)
{
    return RunSymmCrypt("KQSymmEncrypt", 0, hDev, SymmAlgId, bSymmKeyID, SymmModel, pbIV, pbData,
                        dwDataLen, pbOutData, pdwOutDataLen);
}

unsigned long KQSymmDecrypt(long hDev, unsigned int SymmAlgId, unsigned char bSymmKeyID,
                            unsigned int SymmModel, unsigned char* pbIV, unsigned char* pbData,
                            unsigned long dwDataLen, unsigned char* pbOutData,
                            unsigned long* pdwOutDataLen)
{
    return RunSymmCrypt("KQSymmDecrypt", 1, hDev, SymmAlgId, bSymmKeyID, SymmModel, pbIV, pbData,
                        dwDataLen, pbOutData, pdwOutDataLen);
}

// Every definition has the type its list entry gives.
#define KQ_FUNCTION KQ_CHECK_EXPORT
#include "keycore/keycore.def"
