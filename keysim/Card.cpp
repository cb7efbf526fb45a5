#include "keysim/Card.h"

#include "keysim/DeviceKeyCommands.h"
#include "keysim/FileCommands.h"
#include "keysim/IdentityCommands.h"
#include "keysim/KeyCommands.h"
#include "keysim/LifeCycleCommands.h"
#include "keysim/LineCommands.h"
#include "keysim/PinCommands.h"
#include "keysim/ResponseCommands.h"
#include "keysim/RsaCommands.h"
#include "keysim/SecurityCommands.h"
#include "keysim/Sm2Commands.h"
#include "keysim/StateFile.h"
#include "keysim/StatusWords.h"
#include "keysim/TradeCommands.h"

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
    LineCommands::install(m_dispatcher);
    PinCommands::install(m_dispatcher);
    KeyCommands::install(m_dispatcher);
    RsaCommands::install(m_dispatcher);
    Sm2Commands::install(m_dispatcher);
    TradeCommands::install(m_dispatcher);
    DeviceKeyCommands::install(m_dispatcher);
    std::string error;
    if (!m_line.configure(m_state, error))
        m_startError = error;
}

std::unique_ptr<Card> Card::open(const std::string& imagePath, CardState initial,
                                 std::string& error)
{
    if (StateFile::exists(imagePath)) {
        CardState loaded;
        if (!StateFile::read(imagePath, loaded, error))
            return nullptr;
        auto card = std::make_unique<Card>(std::move(loaded), imagePath);
        if (!card->startError().empty()) {
            error = imagePath + ": " + card->startError();
            return nullptr;
        }
        return card;
    }
    // A key that cannot start leaves no image behind.
    auto card = std::make_unique<Card>(std::move(initial), imagePath);
    if (!card->startError().empty()) {
        error = card->startError();
        return nullptr;
    }
    if (!StateFile::write(imagePath, card->m_state, error))
        return nullptr;
    return card;
}

void Card::dropVolatile()
{
    m_state.fileSystem().resetSelection();
    m_state.keys().dropVolatile();
    m_state.deviceKey().dropVolatile();
    m_state.trade().dropTrade();
    m_held.clear();
    m_access.reset();
    m_line.dropLines();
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

    auto finish = [&ex](std::vector<uint8_t> answer) {
        ex.status.assign(answer.end() - std::min<size_t>(answer.size(), 2), answer.end());
        ex.answer = std::move(answer);
    };
    if (!m_startError.empty()) {
        m_held.clear();
        ex.header.assign(cmd, cmd + std::min<size_t>(len, 4));
        finish(Response(sw::kNoPreciseDiagnosis).bytes());
        return ex;
    }

    LineProtection::Passage passage;
    m_line.receive(cmd, len, m_state.lineKey(),
                   [this](uint8_t cla, uint8_t ins) { return m_dispatcher.handles(cla, ins); },
                   passage);
    ex.header.assign(passage.command.begin(),
                     passage.command.begin() + std::min<size_t>(passage.command.size(), 4));
    ex.lineProtected = passage.protectedCommand;
    ex.line = passage.line;
    if (passage.refusal != 0) {
        m_held.clear();
        ex.refused = true;
        finish(Response(passage.refusal).bytes());
        return ex;
    }

    Apdu apdu;
    if (!Apdu::parse(passage.command.data(), passage.command.size(), apdu)) {
        m_held.clear();
        finish(Response(sw::kWrongLength).bytes());
        LineProtection::send(passage, ex.answer);
        return ex;
    }
    const bool getResponse = ResponseCommands::isGetResponse(apdu);
    if (!getResponse)
        m_held.clear();

    CommandContext ctx{m_state, m_held, m_access};
    ctx.derivation = m_derivation.get();
    ctx.line = &m_line;
    ctx.faults = &m_faults;
    ctx.lineProtected = passage.protectedCommand;
    ctx.lineId = passage.line;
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
    finish(std::move(out.bytes));
    LineProtection::send(passage, ex.answer);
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

size_t Card::linesInUse() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_line.linesInUse();
}

TradeSession::View Card::display() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_state.trade().view();
}

bool Card::pressButton(Button button)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!TradeCommands::isDisplayKey(m_state.model()))
        return false;
    m_state.trade().pressed = button;
    return true;
}

bool Card::setTradeBusy(unsigned polls)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!TradeCommands::isDisplayKey(m_state.model()))
        return false;
    m_state.trade().busyPolls = polls;
    return true;
}

std::string Card::persistError() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_persistError;
}

} // namespace keysim
