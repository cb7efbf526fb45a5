/*
 * Holds the process-wide identity used with the token service: the user name sent in PIN-cache
 * requests and the socket name derived from the service's executable.
 */
#include "kqkapi/Service.h"

#include "tokenservice/socket_ctrl.h"

#include <unistd.h>

#include <cstdio>
#include <string>

char g_szUserName[260] = {0};

namespace kq::kqkapi {

namespace {

std::mutex g_userNameLock;

} // namespace

std::mutex g_serviceLock;

void setUserNameOnce()
{
    std::lock_guard<std::mutex> guard(g_userNameLock);
    // An empty name means not yet written. Effective user id 1000 gives "000003E8".
    if (g_szUserName[0] == '\0')
        std::snprintf(g_szUserName, sizeof g_szUserName, "%08X", static_cast<unsigned>(geteuid()));
}

const char* ownerFor(unsigned long procId)
{
    return procId == 0 ? g_szUserName : "";
}

void nameService()
{
    std::string directory, file;
    const bool found = FindDaemonExecutable(directory, file);
    std::snprintf(Socket_Name_Server, KQK_SOCKET_NAME_SIZE, "%s.socket", found ? file.c_str() : "");
}

} // namespace kq::kqkapi
