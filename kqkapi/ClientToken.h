// The client's token handle: one key reached through one context.
#pragma once

#include <memory>

class CContext;

/**
 * A key of a context and how long its caller waits for it while another
 * connection has it in exclusive use. It does not own its context: it only
 * remembers it, and every use checks that the context is still live.
 */
class CToken
{
public:
    /// @param waitTimeout ms; 0 waits for ever.
    CToken(const std::shared_ptr<CContext>& context, unsigned long tokenId,
           unsigned long waitTimeout);
    virtual ~CToken();

    CToken(const CToken&) = delete;
    CToken& operator=(const CToken&) = delete;

    /// The context while it lives, else null.
    std::shared_ptr<CContext> context() const { return m_context.lock(); }
    unsigned long tokenId() const { return m_tokenId; }
    unsigned long waitTimeout() const { return m_waitTimeout; }

private:
    // A weak reference: a context freed and another one built at the same
    // address must not be taken for this token's context.
    std::weak_ptr<CContext> m_context;
    unsigned long m_tokenId;
    unsigned long m_waitTimeout;
};
