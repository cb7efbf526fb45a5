// A program that links libipcsock but provides no LogA: the library must
// load and work, logging nothing. Exit 0 when a connection was made.
#include "clientlibs/ipcsock/socket_ctrl.h"

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    CSocketCtrl server;
    if (!server.CreateServer(argv[1]))
        return 3;
    CSocketCtrl client;
    if (!client.LinkTo(argv[1]))
        return 4;
    return server.Accept(argv[1]) ? 0 : 5;
}
