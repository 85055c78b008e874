// The request handler: what the service does with each message another local
// process sends it. Every request is answered with data or a fixed
// acknowledgement, or not at all; none is answered with an error.
#pragma once

#include <functional>
#include <string_view>

#include "ipc/data.h"
#include "ipc/ipc_connection.h"

namespace ipc {

inline constexpr std::string_view kHandlerLogTarget = "libnimbrel::ipc";

// Acts on one message of a connection and sends its reply there. Runs on the
// IPC runtime; other connections are served while it waits.
Task<void> handle(Data message, IpcConnection& connection);

// Runs `body` on a new detached thread for the named request. When no thread
// can be started the failure is logged at error level and the request is
// dropped (false); the service goes on.
bool start_request_thread(std::string_view request, std::function<void()> body);

// The end of the close sequence: waits a bounded time for a key pair being
// stored and for the log to reach its file, then ends the process at once
// with status 255, without running the exit handlers that would destroy the
// configuration and the logger under threads still using them.
[[noreturn]] void end_process();

}  // namespace ipc
