#include "keysim/Card.h"

#include "keysim/FileCommands.h"
#include "keysim/IdentityCommands.h"
#include "keysim/LifeCycleCommands.h"
#include "keysim/ResponseCommands.h"
#include "keysim/SecurityCommands.h"
#include "keysim/StateFile.h"
#include "keysim/StatusWords.h"

#include <chrono>
#include <thread>

namespace keysim {

Card::Card(CardState state) : Card(std::move(state), std::string())
{
}

Card::Card(CardState state, std::string imagePath)
    : m_state(std::move(state)), m_imagePath(std::move(imagePath))
{
    IdentityCommands::install(m_dispatcher);
    LifeCycleCommands::install(m_dispatcher);
    FileCommands::install(m_dispatcher);
    ResponseCommands::install(m_dispatcher);
    SecurityCommands::install(m_dispatcher);
}

std::unique_ptr<Card> Card::open(const std::string& imagePath, CardState initial,
                                 std::string& error)
{
    if (StateFile::exists(imagePath)) {
        CardState loaded;
        if (!StateFile::read(imagePath, loaded, error))
            return nullptr;
        return std::make_unique<Card>(std::move(loaded), imagePath);
    }
    if (!StateFile::write(imagePath, initial, error))
        return nullptr;
    return std::make_unique<Card>(std::move(initial), imagePath);
}

void Card::dropVolatile()
{
    m_state.fileSystem().resetSelection();
    m_held.clear();
    m_access.reset();
}

std::vector<uint8_t> Card::powerOn()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_faults.pulled())
        return {};
    dropVolatile();
    return m_state.atr();
}

void Card::powerOff()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    dropVolatile();
}

std::vector<uint8_t> Card::atr() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_faults.pulled())
        return {};
    return m_state.atr();
}

Card::Exchange Card::exchange(const uint8_t* cmd, size_t len)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Exchange ex;
    if (m_faults.pulled())
        return ex;
    ex.answered = true;

    Apdu apdu;
    if (!Apdu::parse(cmd, len, apdu)) {
        m_held.clear();
        ex.answer = Response(sw::kWrongLength).bytes();
        return ex;
    }
    const bool getResponse = ResponseCommands::isGetResponse(apdu);
    if (!getResponse)
        m_held.clear();

    CommandContext ctx{m_state, m_held, m_access};
    ctx.derivation = m_derivation.get();
    Response resp = m_dispatcher.dispatch(ctx, apdu);
    if (ctx.persistentChanged && !m_imagePath.empty()) {
        std::string error;
        if (StateFile::write(m_imagePath, m_state, error)) {
            m_persistError.clear();
        } else {
            m_persistError = error;
            resp = Response(sw::kMemoryFailure);
        }
    }

    FaultSwitches::Outcome out = m_faults.shape(apdu, !getResponse, std::move(resp), m_held);
    ex.answer = std::move(out.bytes);
    ex.delayMs = out.delayMs;
    return ex;
}

bool Card::transmit(const uint8_t* cmd, size_t len, std::vector<uint8_t>& answer)
{
    Exchange ex = exchange(cmd, len);
    if (!ex.answered)
        return false;
    if (ex.delayMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(ex.delayMs));
    answer = std::move(ex.answer);
    return true;
}

void Card::setDerivation(std::shared_ptr<const kq::KeyDerivation> derivation)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_derivation = std::move(derivation);
}

void Card::setFault(Fault fault, unsigned count, unsigned delayMs)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults.set(fault, count, delayMs);
    // A pulled key loses power.
    if (fault == Fault::Pull)
        dropVolatile();
}

void Card::clearFaults()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults.clear();
}

bool Card::pulled() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_faults.pulled();
}

bool Card::saveImage(const std::string& path, std::string& error) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return StateFile::write(path, m_state, error);
}

std::string Card::stateText() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_state.serialise();
}

std::string Card::persistError() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_persistError;
}

} // namespace keysim
