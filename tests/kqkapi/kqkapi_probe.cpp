// A client process for the kqkapi tests.
//
//   kqkapi_probe LIBRARY         runs commands from standard input, one
//                                answer line each (see below)
//
// Commands and answers (codes as 8 hex digits, data as hex):
//   establish | release                    CODE
//   connect ID TIMEOUT                     CODE
//   disconnect | begin | end | present     CODE
//   apdu HEX                               CODE ANSWER
//   setpin PID LIFETIME HEX                CODE      (PID "self": our own)
//   getpin PID                             CODE VALUE
//   list                                   CODE ID...
//   pid                                    our process id
#include "tests/kqkapi/KqkApiLib.h"
#include "tests/support/Hex.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

using kqkapitest::KqkApiLib;

namespace {

// Pads to eight uppercase digits, so 0 gives "00000000" and 0x80000104 gives "80000104". The tests
// compare these texts exactly.
std::string code(unsigned long rc)
{
    char text[16];
    std::snprintf(text, sizeof text, "%08lX", rc);
    return text;
}

// Resolves "self" in this process, so a test needn't know the probe's id. Other words are decimal,
// the form the pid command prints; std::stoul throws on a word that doesn't begin with a number.
unsigned long processId(const std::string& word)
{
    return word == "self" ? static_cast<unsigned long>(getpid()) : std::stoul(word);
}

// Context and token belong to the caller and outlive the call: establish and connect fill them,
// and later lines use them. There is one slot for each, so a second connect replaces the token
// that the commands after it act on.
std::string run(KqkApiLib& api, unsigned long& context, unsigned long& token, const std::string& line)
{
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "establish")
        return code(api.EstablishContext(&context));
    if (command == "release")
        return code(api.ReleaseContext(context));
    if (command == "connect") {
        // The id is read as hex, the form list prints. The stream keeps its base, so it must go
        // back to decimal before the timeout: otherwise "250" would be read as 592.
        unsigned long id = 0, timeout = 0;
        in >> std::hex >> id >> std::dec >> timeout;
        return code(api.Connect(context, id, &token, timeout));
    }
    if (command == "disconnect")
        return code(api.Disconnect(token));
    if (command == "begin")
        return code(api.BeginTransaction(token));
    if (command == "end")
        return code(api.EndTransaction(token));
    if (command == "present")
        return code(api.IsDevPresent(token));
    if (command == "apdu") {
        std::string text;
        in >> text;
        const auto apdu = kqtest::tryFromHex(text);
        if (!apdu)
            return "bad hex";
        // The call is given no buffer size, so the buffer has the full capacity from the start and
        // is cut to length afterwards.
        std::vector<unsigned char> answer(KQK_APDU_ANSWER_CAPACITY);
        int len = 0;
        const unsigned long rc = api.TransmitAPDU(token, apdu->data(), static_cast<int>(apdu->size()),
                                                  answer.data(), &len);
        // A failed call leaves no data but keeps the separating space, so the line is "80000104 "
        // and the tests expect that space. On success "0084000008" leaves ten bytes: eight of
        // challenge, then 9000.
        answer.resize(rc == 0 ? static_cast<size_t>(len) : 0);
        return code(rc) + " " + kqtest::toHex(answer);
    }
    if (command == "setpin") {
        std::string pid, value;
        unsigned long lifetime = 0;
        in >> pid >> lifetime >> value;
        const auto bytes = kqtest::tryFromHex(value);
        if (!bytes)
            return "bad hex";
        return code(api.SetPINCache(token, processId(pid), bytes->data(), static_cast<int>(bytes->size()),
                                    lifetime));
    }
    if (command == "getpin") {
        std::string pid;
        in >> pid;
        std::vector<unsigned char> value(KQK_PIN_CACHE_CAPACITY);
        uint32_t len = 0;
        const unsigned long rc = api.GetPINCache(token, processId(pid), value.data(), &len);
        // Trimmed as for apdu: a refused read answers with its code and a trailing space.
        value.resize(rc == 0 ? len : 0);
        return code(rc) + " " + kqtest::toHex(value);
    }
    if (command == "list") {
        unsigned long ids[KQK_DEV_LIST_CAPACITY];
        // Starts at zero so that the loop adds no ids unless the library reports some.
        uint32_t count = 0;
        std::string answer = code(api.GetDevList(context, nullptr, ids, &count));
        char id[16];
        for (uint32_t i = 0; i < count; ++i) {
            std::snprintf(id, sizeof id, " %08lX", ids[i]);
            answer += id;
        }
        return answer;
    }
    if (command == "pid")
        return std::to_string(getpid());
    return "unknown command";
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: kqkapi_probe LIBRARY\n");
        return 2;
    }
    KqkApiLib api(argv[1]);
    if (!api.ok()) {
        std::fprintf(stderr, "kqkapi_probe: %s\n", api.error().c_str());
        return 2;
    }
    unsigned long context = 0, token = 0;
    std::string line;
    // Runs until standard input closes, so a parent ends the probe by closing the pipe. Handles
    // still open then are not released here.
    while (std::getline(std::cin, line)) {
        // std::endl flushes each answer. Standard output is a pipe under the tests, and an answer
        // left in a buffer would keep the parent waiting until its time limit.
        std::cout << run(api, context, token, line) << std::endl;
    }
    return 0;
}
