// Connects to the token service like the client library does (starting the
// daemon from ../pcsc when nobody answers) and reports who answered:
//   linkto_probe SOCKET-NAME  ->  "connected PID RESULT" or "failed"
#include "tokenservice/KQKMessage.h"
#include "tokenservice/socket_ctrl.h"

#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <memory>

int main(int argc, char* argv[])
{
    if (argc != 2)
        return 2;
    std::snprintf(Socket_Name_Server, sizeof Socket_Name_Server, "%s", argv[1]);
    CSocketCtrl socket;
    if (!socket.LinkTo()) {
        std::puts("failed");
        return 1;
    }
    ucred peer{};
    socklen_t len = sizeof peer;
    getsockopt(socket.GetSocket(), SOL_SOCKET, SO_PEERCRED, &peer, &len);

    auto message = std::make_unique<COMMMESSAGE>();
    message->dwCode = CMD_EstablishContext;
    message->dwTokenID = KQK_CLIENT_MAGIC;
    message->dwDataLen = 0;
    if (!SendCommMessage(&socket, message.get()) || !RecvCommMessage(&socket, message.get())) {
        std::puts("failed");
        return 1;
    }
    std::printf("connected %d %08x\n", static_cast<int>(peer.pid), message->dwCode);
    return 0;
}
