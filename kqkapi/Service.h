// Which token service the library talks to, and as whom.
#pragma once

#include <mutex>

/// Owner name of the per-user PIN cache: the effective user id as "%08X",
/// written by the first KQK_EstablishContext of the process.
extern char g_szUserName[260];

namespace kq::kqkapi {

/// Guards Socket_Name_Server and the start of the service.
extern std::mutex g_serviceLock;

/// Writes g_szUserName once per process.
void setUserNameOnce();

/// The owner name a PIN-cache request carries: the user's for the shared
/// cache (process id 0), none for a process's own.
const char* ownerFor(unsigned long procId);

/// Names the service after its executable in the "pcsc" directory beside
/// ours; ".socket" alone when there is none. Caller holds g_serviceLock.
void nameService();

} // namespace kq::kqkapi
