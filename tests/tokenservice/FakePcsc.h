// A PC/SC service in memory for the token service's tests: readers appear
// and vanish, the service stops and starts, keys answer from a few settings.
#pragma once

#include "tokenservice/PcscApi.h"
#include "tests/tokenservice/TestSupport.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace tstest {

/// How a simulated key answers.
struct FakeKey
{
    std::string model = "KQKMPV3 V3.4 USB Key";  ///< answer to 80 19 00 00 00
    Bytes atrAnswer = {0x3B, 0x9F, 0x95, 0x81, 0x31, 0xFE, 0x9F, 0x00};  ///< answer to 00 12 00 00 00
    bool modelPending = false;     ///< 80 19 is answered 61 xx; GET RESPONSE gives the model
    bool atrAnswerFails = false;   ///< 00 12 is answered 6D 00
    bool refuseConnect = false;
    DWORD protocol = SCARD_PROTOCOL_T1;
    /// Answer to any other command (status word included); 90 00 by default.
    /// Called without the service's lock held, so it may block (a slow key)
    /// while other keys answer.
    std::function<Bytes(const Bytes&)> answer;
};

class FakePcsc : public PcscApi
{
public:
    /// Adds a reader with a key in it, after the present ones.
    void plug(const std::string& reader, FakeKey key = FakeKey());
    void unplug(const std::string& reader);
    /// The key in @p reader is pulled and plugged back faster than the
    /// reader list changes: the reader stays, handles opened before answer
    /// SCARD_E_INVALID_VALUE (as pcsc-lite does), a new Connect reaches the
    /// key again.
    void replug(const std::string& reader);
    /// The service goes away: every context and card handle stops working.
    void stopService();
    void startService();
    /// Makes transmits to @p reader fail (SCARD_F_COMM_ERROR), or answer one byte.
    void failTransmit(const std::string& reader, bool fail);
    void shortAnswers(const std::string& reader, bool shortAnswer);

    /// Commands the key in @p reader received, in order (across connections).
    std::vector<Bytes> commands(const std::string& reader);
    /// The protocol control information of the last transmit to @p reader.
    DWORD lastSendProtocol(const std::string& reader);
    /// How many PnP waits were made.
    int statusChangeCalls();
    /// Card handles that are open now.
    size_t openCards();

    LONG EstablishContext(DWORD scope, SCARDCONTEXT* context) override;
    LONG IsValidContext(SCARDCONTEXT context) override;
    LONG ReleaseContext(SCARDCONTEXT context) override;
    LONG ListReaders(SCARDCONTEXT context, char* names, DWORD* length) override;
    LONG GetStatusChange(SCARDCONTEXT context, DWORD timeoutMs, SCARD_READERSTATE* states,
                         DWORD count) override;
    LONG Cancel(SCARDCONTEXT context) override;
    LONG Connect(SCARDCONTEXT context, const char* reader, DWORD shareMode, DWORD preferredProtocols,
                 SCARDHANDLE* card, DWORD* activeProtocol) override;
    LONG Transmit(SCARDHANDLE card, const SCARD_IO_REQUEST* sendPci, const BYTE* command,
                  DWORD commandLength, BYTE* answer, DWORD* answerLength) override;
    LONG Disconnect(SCARDHANDLE card, DWORD disposition) override;

private:
    struct Reader
    {
        std::string name;
        FakeKey key;
        bool failTransmit = false;
        bool shortAnswer = false;
        Bytes held;  ///< data waiting for GET RESPONSE
        DWORD lastProtocol = 0;
        unsigned insertion = 0;  ///< which plugging of the key this is
    };
    struct Card
    {
        std::string reader;
        unsigned insertion;
    };

    Reader* findReader(const std::string& name);
    bool contextUsable(SCARDCONTEXT context) const;
    Bytes answerFor(Reader& reader, const Bytes& command);
    /// The command goes to the key's own answer function.
    static bool ownAnswer(const Reader& reader, const Bytes& command);
    void changed();

    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_up = true;
    unsigned m_generation = 1;  ///< contexts of older generations are dead
    std::vector<Reader> m_readers;
    std::map<SCARDCONTEXT, unsigned> m_contexts;
    std::set<SCARDCONTEXT> m_cancelled;
    std::map<SCARDHANDLE, Card> m_cards;
    unsigned m_insertions = 0;
    std::map<std::string, std::vector<Bytes>> m_history;  ///< commands by reader name
    LONG m_nextHandle = 100;
    int m_statusChangeCalls = 0;
};

} // namespace tstest
