/*
 * Simulates the smart card service: tests set up readers and faults on one side, while the code
 * under test makes PC/SC calls on the other. EstablishContext stamps a context with the service
 * generation and Connect stamps a card with the reader's insertion number; later calls compare
 * these stamps to tell which handles have gone stale. Both sides share their state under m_mutex,
 * and the private helpers take no lock themselves but rely on the caller holding it. Changes that
 * a GetStatusChange wait must notice are announced through m_changed.
 */
#include "tests/tokenservice/FakePcsc.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace tstest {

namespace {

constexpr const char* kPnpReader = "\\\\?PnP?\\Notification";

// Appends the status word high byte first, so 0x9000 ends the answer with 90 00.
Bytes withSw(Bytes data, uint16_t sw)
{
    data.push_back(static_cast<uint8_t>(sw >> 8));
    data.push_back(static_cast<uint8_t>(sw & 0xFF));
    return data;
}

// The size test comes first so that std::equal cannot read past a short command. Bytes after the
// header are ignored: 80 19 00 00 00 matches the header 80 19 00 00.
bool startsWith(const Bytes& command, std::initializer_list<uint8_t> header)
{
    return command.size() >= header.size() && std::equal(header.begin(), header.end(), command.begin());
}

} // namespace

// Wakes all waiters, because several contexts may be waiting on the one condition variable; each
// then checks its own conditions again.
void FakePcsc::changed()
{
    m_changed.notify_all();
}

// The pointer goes into m_readers, so it holds only until a reader is added or removed, and must
// not be used once the lock has been released. With duplicate names the first reader wins.
FakePcsc::Reader* FakePcsc::findReader(const std::string& name)
{
    for (Reader& reader : m_readers)
        if (reader.name == name)
            return &reader;
    return nullptr;
}

void FakePcsc::plug(const std::string& reader, FakeKey key)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    Reader entry;
    entry.name = reader;
    entry.key = std::move(key);
    // Numbers come from one counter for all readers, so a reader unplugged and plugged again under
    // the same name still differs from the one that older card handles recorded.
    entry.insertion = ++m_insertions;
    m_readers.push_back(std::move(entry));
    changed();
}

void FakePcsc::replug(const std::string& reader)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    if (Reader* r = findReader(reader)) {
        // The new number makes older card handles stale, and data left for GET RESPONSE is dropped
        // with them. No waiter is woken, since the reader count stays the same.
        r->insertion = ++m_insertions;
        r->held.clear();
    }
}

void FakePcsc::unplug(const std::string& reader)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_readers.erase(std::remove_if(m_readers.begin(), m_readers.end(),
                                   [&](const Reader& r) { return r.name == reader; }),
                    m_readers.end());
    changed();
}

void FakePcsc::stopService()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_up = false;
    // Contexts stay in the map but keep their old number: one made in generation 1 remains
    // unusable after startService, because the service is then in generation 2. Card handles carry
    // no generation, so they are erased instead.
    ++m_generation;
    m_cards.clear();
    changed();
}

void FakePcsc::startService()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_up = true;
    changed();
}

void FakePcsc::failTransmit(const std::string& reader, bool fail)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    if (Reader* r = findReader(reader))
        r->failTransmit = fail;
}

void FakePcsc::shortAnswers(const std::string& reader, bool shortAnswer)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    if (Reader* r = findReader(reader))
        r->shortAnswer = shortAnswer;
}

std::vector<Bytes> FakePcsc::commands(const std::string& reader)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    // The history is kept by name and apart from the reader, so it can still be read after an
    // unplug. A name without commands gives an empty list.
    return m_history[reader];
}

DWORD FakePcsc::lastSendProtocol(const std::string& reader)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    Reader* r = findReader(reader);
    return r ? r->lastProtocol : 0;
}

int FakePcsc::statusChangeCalls()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_statusChangeCalls;
}

// Handles of an unplugged reader still count until they are disconnected or the service stops.
size_t FakePcsc::openCards()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_cards.size();
}

bool FakePcsc::contextUsable(SCARDCONTEXT context) const
{
    const auto it = m_contexts.find(context);
    return m_up && it != m_contexts.end() && it->second == m_generation;
}

LONG FakePcsc::EstablishContext(DWORD, SCARDCONTEXT* context)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    if (!m_up)
        return SCARD_E_NO_SERVICE;
    *context = m_nextHandle++;
    m_contexts[*context] = m_generation;
    return SCARD_S_SUCCESS;
}

LONG FakePcsc::IsValidContext(SCARDCONTEXT context)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return contextUsable(context) ? SCARD_S_SUCCESS : SCARD_E_INVALID_HANDLE;
}

// Works while the service is stopped too, since only the map entry matters. A cancel still pending
// for the context goes with it.
LONG FakePcsc::ReleaseContext(SCARDCONTEXT context)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_cancelled.erase(context);
    return m_contexts.erase(context) ? SCARD_S_SUCCESS : SCARD_E_INVALID_HANDLE;
}

LONG FakePcsc::ListReaders(SCARDCONTEXT context, char* names, DWORD* length)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    // Tested before the context so that a stopped service is told apart from a stale context,
    // which contextUsable alone would not do.
    if (!m_up)
        return SCARD_E_NO_SERVICE;
    if (!contextUsable(context))
        return SCARD_E_INVALID_HANDLE;
    if (m_readers.empty())
        return SCARD_E_NO_READERS_AVAILABLE;
    // Builds a multi-string: each name ends in a zero byte and one more zero ends the list, so
    // readers "A" and "B" take 5 bytes. On entry length is the room in the caller's buffer, on
    // success the bytes used.
    std::string multi;
    for (const Reader& reader : m_readers) {
        multi += reader.name;
        multi += '\0';
    }
    multi += '\0';
    if (multi.size() > *length)
        return SCARD_E_INSUFFICIENT_BUFFER;
    std::memcpy(names, multi.data(), multi.size());
    *length = static_cast<DWORD>(multi.size());
    return SCARD_S_SUCCESS;
}

LONG FakePcsc::GetStatusChange(SCARDCONTEXT context, DWORD timeoutMs, SCARD_READERSTATE* states,
                               DWORD count)
{
    std::unique_lock<std::mutex> guard(m_mutex);
    ++m_statusChangeCalls;
    if (count != 1 || std::strcmp(states[0].szReader, kPnpReader) != 0)
        return SCARD_E_INVALID_PARAMETER;
    // Like pcsc-lite: the reader count sits in the upper 16 bits of the
    // state; a wait returns when it differs from the caller's current state.
    const auto readerCountDiffers = [&] {
        return (states[0].dwCurrentState >> 16) != m_readers.size();
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The conditions are checked before each wait, so a change or cancel made before the call is
    // not missed. The order decides between them: a dead context comes first, then a cancel, then
    // a new reader count.
    for (;;) {
        if (!contextUsable(context))
            return SCARD_E_NO_SERVICE;
        // Erasing consumes the cancel, so one Cancel ends one wait. It stays pending if nobody is
        // waiting yet and then ends the context's next wait.
        if (m_cancelled.erase(context))
            return SCARD_E_CANCELLED;
        if (readerCountDiffers()) {
            // With one reader present and a caller that knew of none, the state becomes
            // 0x00010002: count 1 above, the changed flag below.
            states[0].dwEventState = (static_cast<DWORD>(m_readers.size()) << 16) | SCARD_STATE_CHANGED;
            return SCARD_S_SUCCESS;
        }
        if (m_changed.wait_until(guard, deadline) == std::cv_status::timeout) {
            states[0].dwEventState = states[0].dwCurrentState & ~DWORD(SCARD_STATE_CHANGED);
            return SCARD_E_TIMEOUT;
        }
    }
}

LONG FakePcsc::Cancel(SCARDCONTEXT context)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    if (!m_contexts.count(context))
        return SCARD_E_INVALID_HANDLE;
    m_cancelled.insert(context);
    changed();
    return SCARD_S_SUCCESS;
}

LONG FakePcsc::Connect(SCARDCONTEXT context, const char* reader, DWORD, DWORD, SCARDHANDLE* card,
                       DWORD* activeProtocol)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    if (!contextUsable(context))
        return SCARD_E_INVALID_HANDLE;
    Reader* r = findReader(reader);
    if (r == nullptr)
        return SCARD_E_UNKNOWN_READER;
    if (r->key.refuseConnect)
        return SCARD_E_SHARING_VIOLATION;
    *card = m_nextHandle++;
    *activeProtocol = r->key.protocol;
    // Keeps the reader's name and insertion number, not a pointer, because m_readers may be
    // rearranged while the handle is open.
    m_cards[*card] = Card{reader, r->insertion};
    return SCARD_S_SUCCESS;
}

// Must name the same built-in commands as answerFor; one added only there would go to the key's
// own function whenever that is set. GET RESPONSE is built in only while data is held.
bool FakePcsc::ownAnswer(const Reader& reader, const Bytes& command)
{
    return reader.key.answer && !startsWith(command, {0x80, 0x19, 0x00, 0x00}) &&
           !startsWith(command, {0x00, 0x12, 0x00, 0x00}) &&
           !(startsWith(command, {0x00, 0xC0, 0x00, 0x00}) && !reader.held.empty());
}

Bytes FakePcsc::answerFor(Reader& reader, const Bytes& command)
{
    const FakeKey& key = reader.key;
    if (startsWith(command, {0x80, 0x19, 0x00, 0x00})) {
        const Bytes model(key.model.begin(), key.model.end());
        if (key.modelPending) {
            reader.held = model;
            // Answers 61 and the number of bytes waiting: the default model has 20 characters,
            // which gives 61 14.
            return {0x61, static_cast<uint8_t>(model.size())};
        }
        return withSw(model, 0x9000);
    }
    if (startsWith(command, {0x00, 0x12, 0x00, 0x00}))
        return key.atrAnswerFails ? Bytes{0x6D, 0x00} : withSw(key.atrAnswer, 0x9000);
    if (startsWith(command, {0x00, 0xC0, 0x00, 0x00}) && !reader.held.empty()) {
        Bytes data;
        // The swap empties held, so the data is handed out once. The whole of it is returned,
        // whatever length the command asks for.
        data.swap(reader.held);
        return withSw(data, 0x9000);
    }
    if (key.answer)
        return key.answer(command);
    return {0x90, 0x00};
}

LONG FakePcsc::Transmit(SCARDHANDLE card, const SCARD_IO_REQUEST* sendPci, const BYTE* command,
                        DWORD commandLength, BYTE* answer, DWORD* answerLength)
{
    std::unique_lock<std::mutex> guard(m_mutex);
    if (!m_up)
        return SCARD_E_NO_SERVICE;
    const auto it = m_cards.find(card);
    if (it == m_cards.end())
        return SCARD_E_INVALID_HANDLE;
    Reader* reader = findReader(it->second.reader);
    if (reader == nullptr)
        return SCARD_E_NO_SMARTCARD;
    // What pcsc-lite answers for a handle of a reader that went and came back.
    if (reader->insertion != it->second.insertion)
        return SCARD_E_INVALID_VALUE;
    const Bytes cmd(command, command + commandLength);
    // Recorded before the simulated faults, so a command that then fails still shows in
    // commands(); one sent on a stale handle does not.
    m_history[reader->name].push_back(cmd);
    reader->lastProtocol = sendPci ? sendPci->dwProtocol : 0;
    if (reader->failTransmit)
        return SCARD_F_COMM_ERROR;
    Bytes out;
    if (reader->shortAnswer) {
        out = {0x90};
    } else if (ownAnswer(*reader, cmd)) {
        // The function is copied because the reader may be unplugged while the lock is released,
        // leaving the pointer dangling. For the same reason reader is not used again after the
        // call.
        const auto answerOf = reader->key.answer;
        guard.unlock();
        out = answerOf(cmd);
        guard.lock();
    } else {
        out = answerFor(*reader, cmd);
    }
    // On entry answerLength is the room in the buffer. An answer that does not fit leaves both
    // buffer and length untouched.
    if (out.size() > *answerLength)
        return SCARD_E_INSUFFICIENT_BUFFER;
    std::memcpy(answer, out.data(), out.size());
    *answerLength = static_cast<DWORD>(out.size());
    return SCARD_S_SUCCESS;
}

LONG FakePcsc::Disconnect(SCARDHANDLE card, DWORD)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_cards.erase(card) ? SCARD_S_SUCCESS : SCARD_E_INVALID_HANDLE;
}

} // namespace tstest
