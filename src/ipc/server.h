// The IPC server: the service's main loop. It binds the local socket of a
// postfix under the single-instance rule, accepts connections for the life
// of the process and hands every decoded message of a connection, one after
// the other, to the message handler.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/local/stream_protocol.hpp>

#include "base/error.h"
#include "ipc/data.h"
#include "ipc/ipc_connection.h"

namespace ipc {

inline constexpr std::string_view kServerLogTarget = "libnimbrel::ipc";
inline constexpr int kListenBacklog = 1024;

// Called with every decoded message; it may reply on the connection. The
// next frame of that connection is read only after it has finished.
using MessageHandler = std::function<Task<void>(Data, IpcConnection&)>;

// The handler the server passes messages to (by default one that does
// nothing). Set it before the server starts.
void set_handler(MessageHandler handler);
// Test only: back to the default handler.
void reset_handler_for_test();

using Listener = boost::asio::local::stream_protocol::acceptor;

// Runs the server for `postfix` on a single-threaded runtime on the calling
// thread. Returns only when the server cannot be started.
vex::Error start(std::string_view postfix);
// The listener, then the accept loop; finishes only with an error.
Task<vex::Error> run_server(std::string postfix);
// Single-instance rule, bind, permissions and pid file.
Task<vex::Result<Listener>> new_listener(std::string postfix);
// The receive loop of one accepted connection.
Task<void> handle_connection(IpcConnection connection, std::string postfix);

// ---- pieces of the rules above, exposed for tests

// An optional "+", then only decimal digits, no overflow; 0 is refused.
std::optional<std::uint64_t> parse_pid(std::string_view text);
// The text of a pid file (at most 64 bytes, regular files only, links not
// followed); none when it cannot be opened. Not UTF-8: the empty text.
std::optional<std::string> read_pid_file(const std::string& path);
// The process's name in the process table; none when there is no such
// process.
std::optional<std::string> process_name(std::uint64_t pid);

// Peers the server serves: root, its own effective user and, when it runs
// as root, the console user.
bool peer_allowed(uid_t peer, uid_t service_euid, std::optional<uid_t> console_user);
// Owner of /dev/console, when it has one.
std::optional<uid_t> console_user();
struct PeerCredentials {
    uid_t uid;
    pid_t pid;  // 0 when the process is not visible from here
};
// Who is at the other end of a Unix socket (for a listener: the process that
// called listen); none when the system cannot tell.
std::optional<PeerCredentials> peer_credentials(int fd);
// The uid of the process at the other end of a Unix socket; none when the
// system cannot tell.
std::optional<uid_t> peer_uid(int fd);

// The accept loop's pauses while descriptors or memory run out: the first
// failure of an episode waits 10 ms, each further one twice as long up to
// 1 s; an accepted connection ends the episode, and the next one starts
// again from 10 ms.
class AcceptBackoff {
public:
    static constexpr std::chrono::milliseconds kFirst{10};
    static constexpr std::chrono::milliseconds kLongest{1000};

    // One failed accept: the pause before the next try.
    std::chrono::milliseconds failed();
    // One accepted connection: the failures of the episode it ends (0 when
    // there was none).
    std::uint64_t accepted();
    std::uint64_t failures() const { return failures_; }

private:
    std::chrono::milliseconds next_ = kFirst;
    std::uint64_t failures_ = 0;
};

}  // namespace ipc
