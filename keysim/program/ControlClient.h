// `kqkeysim ctl PATH WORDS...`: one control command from the command line.
#pragma once

#include <string>
#include <vector>

namespace keysim {

/// Client side of the control socket.
class ControlClient
{
public:
    /// How long the client waits for the answer line.
    static constexpr int kTimeoutMs = 10000;

    /**
     * @brief Sends the words as one line and reads one answer line.
     * @param[out] answer the answer without its newline, or the failure
     * @retval true an answer line arrived
     */
    static bool send(const std::string& path, const std::vector<std::string>& words,
                     std::string& answer);

    /// Program entry for the ctl mode: prints the answer; 0 on "ok", else 1.
    static int main(int argc, char** argv);
};

} // namespace keysim
