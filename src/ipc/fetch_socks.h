// The one request the service sends over IPC itself: it asks the process at
// the main IPC path (empty postfix) for its proxy settings and its
// "allow-websocket" option and copies the answer into this configuration.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "config/records.h"
#include "ipc/ipc_connection.h"

namespace ipc {

inline constexpr std::uint64_t kFetchSocksTimeoutMs = 1000;

// Proxy settings and the value of "allow-websocket".
using SocksWsAnswer = std::pair<std::optional<config::Socks5Server>, std::string>;

// The answer as received, after storing it; when there is no usable answer
// (nothing listens, time-out, a message of another kind, or a server running
// as a user our own IPC server would not serve), this configuration's own
// values and nothing stored. Never fails, logs nothing.
Task<SocksWsAnswer> fetch_socks_via_ipc();

// The server at the other end of this connected socket runs as root, as our
// effective user, or (when we are root) as the console user.
bool peer_may_configure(int fd);

}  // namespace ipc
