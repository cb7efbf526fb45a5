/*
 * Keeps the context only as a weak pointer, so a token never prolongs its life.
 */
#include "kqkapi/ClientToken.h"

CToken::CToken(const std::shared_ptr<CContext>& context, unsigned long tokenId,
               unsigned long waitTimeout)
    : m_context(context), m_tokenId(tokenId), m_waitTimeout(waitTimeout)
{
}

CToken::~CToken() = default;
