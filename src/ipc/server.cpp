#include "ipc/server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>
#include <fstream>
#include <map>
#include <memory>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/fd.h"
#include "base/log.h"
#include "base/sleep.h"
#include "base/utf8.h"
#include "config/passwords.h"
#include "config/paths.h"


namespace ipc {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = kServerLogTarget;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kMaxPidFileBytes = 64;

Task<void> ignore_message(Data, IpcConnection&) { co_return; }

std::shared_ptr<const MessageHandler>& handler_slot() {
    static std::shared_ptr<const MessageHandler> slot =
        std::make_shared<const MessageHandler>(ignore_message);
    return slot;
}

std::string parent_dir(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

// Root and our own user are the only ones whose socket, pid file or peer we
// take for a live instance of ours.
bool trusted_uid(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

// The file itself, never what a link points to.
bool owned_by_trusted_uid(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 && trusted_uid(st.st_uid);
}

// The directory of the socket must belong to root or to us: anyone else
// could swap the socket or its pid file under us.
vex::Status check_socket_dir(const std::string& path) {
    const std::string dir = parent_dir(path);
    vex::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return vex::fail_errno(errno);
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return vex::fail_errno(errno);
    if (!trusted_uid(st.st_uid))
        return vex::fail(vex::ErrorKind::PermissionDenied,
                         fmt::format("socket directory {} is owned by uid {}", dir, st.st_uid));
    return {};
}

bool runs_our_program(std::uint64_t pid) {
    auto other = process_name(pid);
    auto self = process_name(static_cast<std::uint64_t>(::getpid()));
    return other && self && *other == *self;
}

// Only a regular file of root or ours speaks for an instance; whatever else
// is at the pid path may have been left there by another user.
bool pid_file_usable(const std::string& pid_path) {
    struct stat st{};
    return ::lstat(pid_path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && trusted_uid(st.st_uid);
}

// A live instance of this program answers at the socket: its socket is ours
// or root's, a connect succeeds within a second to a peer that is ours or
// root's, and the process of our own name it runs as is the one the pid file
// names or, without a usable pid file, the listening peer itself. Anything
// else may be another user's squatter and counts as stale.
Task<bool> live_instance_answers(const std::string& postfix, const std::string& path, const std::string& pid_path) {
    if (!owned_by_trusted_uid(path)) co_return false;
    const bool vouched = pid_file_usable(pid_path);
    if (vouched) {
        auto text = read_pid_file(pid_path);
        if (!text) co_return false;
        auto pid = parse_pid(*text);
        if (!pid || !runs_our_program(*pid)) co_return false;
    }
    auto probe = co_await ipc_connect(1000, postfix);
    // A full listen queue means something listens, and on a socket of root's
    // or ours only such a user can have bound it; nobody listening is a
    // refusal, and stale.
    if (!probe) co_return probe.error().os_error == EAGAIN;
    // The probe connection closes on return, without a message.
    const auto peer = peer_credentials(probe->socket().native_handle());
    if (!peer || !trusted_uid(peer->uid)) co_return false;
    co_return vouched || (peer->pid > 0 && runs_our_program(static_cast<std::uint64_t>(peer->pid)));
}

// "<dir>/." + 6 symbols: at most four bytes longer than the shortest socket
// path "<dir>/ipc", so it fits an address wherever a reachable path does.
std::string private_name(const std::string& path) {
    return parent_dir(path) + "/." + password_security::random_symbols(6, password_security::kSymbolAlphabet);
}

constexpr int kPrivateNameAttempts = 16;

// Binds `fd` under a fresh private name beside `path` (a name someone else
// already took is skipped) and returns that name.
vex::Result<std::string> bind_private_name(int fd, const std::string& path) {
    for (int attempt = 0; attempt < kPrivateNameAttempts; ++attempt) {
        const std::string name = private_name(path);
        sockaddr_un addr{};
        if (name.size() >= sizeof(addr.sun_path)) return vex::fail(vex::ErrorKind::InvalidInput, "path too long");
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, name.data(), name.size());
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) return name;
        if (errno != EADDRINUSE) return vex::fail_errno(errno);
    }
    return vex::fail_errno(EADDRINUSE);
}

// Puts the file `name` at `path`. Whatever is there goes, never followed: a
// rename replaces anything but a directory; a directory is swapped out to the
// private name and removed there, or left there when it holds entries.
vex::Status move_into_place(const std::string& name, const std::string& path) {
    for (int attempt = 0; attempt < kPrivateNameAttempts; ++attempt) {
        if (::rename(name.c_str(), path.c_str()) == 0) return {};
        if (errno != EISDIR) return vex::fail_errno(errno);
        if (::renameat2(AT_FDCWD, name.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) {
            struct stat st{};
            if (::lstat(name.c_str(), &st) == 0)
                (void)(S_ISDIR(st.st_mode) ? ::rmdir(name.c_str()) : ::unlink(name.c_str()));
            return {};
        }
        if (errno != ENOENT) return vex::fail_errno(errno);  // else the directory went meanwhile
    }
    return vex::fail_errno(EISDIR);
}

// Binds under a private name, opens its mode, then moves it into place:
// the path names either what was there or our socket, and nobody else can
// bind it in between.
vex::Result<Listener> bind_listener(asio::any_io_executor executor, const std::string& path) {
    // Only a path a client can reach: otherwise the next instance's probe
    // would fail, remove our socket and bind its own.
    if (auto usable = check_socket_path(path); !usable) return vex::fail(std::move(usable.error()));
    vex::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return vex::fail_errno(errno);
    auto name = bind_private_name(fd.get(), path);
    if (!name) return vex::fail(std::move(name.error()));
    vex::Status placed;
    if (::listen(fd.get(), kListenBacklog) != 0 || ::chmod(name->c_str(), 0777) != 0)
        placed = vex::fail_errno(errno);
    else
        placed = move_into_place(*name, path);
    if (!placed) {
        ::unlink(name->c_str());
        return vex::fail(std::move(placed.error()));
    }
    Listener listener(executor);
    boost::system::error_code ec;
    listener.assign(asio::local::stream_protocol(), fd.get(), ec);
    if (ec) return vex::fail(vex::Error::from_error_code(ec));
    fd.release();  // the listener owns it now
    return listener;
}

// A fresh file under a private name beside `path`, opened for writing.
vex::Result<std::pair<std::string, vex::UniqueFd>> create_private_file(const std::string& path) {
    for (int attempt = 0; attempt < kPrivateNameAttempts; ++attempt) {
        std::string name = private_name(path);
        vex::UniqueFd fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (fd) return std::pair(std::move(name), std::move(fd));
        if (errno != EEXIST) return vex::fail_errno(errno);
    }
    return vex::fail_errno(EEXIST);
}

// Written under a private name and moved into place, so nothing someone else
// left at the pid path is written through or keeps the file out.
vex::Status write_pid_file(const std::string& pid_path) {
    auto file = create_private_file(pid_path);
    if (!file) return vex::fail(std::move(file.error()));
    auto& [name, fd] = *file;
    (void)::fchmod(fd.get(), 0644);
    vex::Status placed = vex::write_all(fd.get(), std::to_string(::getpid()));
    fd.reset();
    if (placed) placed = move_into_place(name, pid_path);
    if (!placed) ::unlink(name.c_str());
    return placed;
}

}  // namespace

void set_handler(MessageHandler handler) {
    handler_slot() = std::make_shared<const MessageHandler>(std::move(handler));
}

void reset_handler_for_test() { set_handler(ignore_message); }

std::optional<std::uint64_t> parse_pid(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value == 0) return std::nullopt;
    return value;
}

std::optional<std::string> read_pid_file(const std::string& path) {
    vex::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return std::nullopt;
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::string text(kMaxPidFileBytes, '\0');
    std::size_t have = 0;
    while (have < text.size()) {
        ssize_t n = ::read(fd.get(), text.data() + have, text.size() - have);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // a read error keeps what came before it
        have += static_cast<std::size_t>(n);
    }
    text.resize(have);
    if (!vex::utf8::is_valid(text)) text.clear();
    return text;
}

std::optional<std::string> process_name(std::uint64_t pid) {
    if (pid == 0 || pid > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) return std::nullopt;
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    if (!in || !std::getline(in, name)) return std::nullopt;
    return name;
}

bool peer_allowed(uid_t peer, uid_t service_euid, std::optional<uid_t> console) {
    if (peer == 0 || peer == service_euid) return true;
    return service_euid == 0 && console && *console == peer;
}

std::optional<PeerCredentials> peer_credentials(int fd) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred)) return std::nullopt;
    return PeerCredentials{cred.uid, cred.pid};
}

std::optional<uid_t> peer_uid(int fd) {
    auto cred = peer_credentials(fd);
    return cred ? std::optional(cred->uid) : std::nullopt;
}

std::chrono::milliseconds AcceptBackoff::failed() {
    ++failures_;
    return std::exchange(next_, std::min(next_ * 2, kLongest));
}

std::uint64_t AcceptBackoff::accepted() {
    next_ = kFirst;
    return std::exchange(failures_, 0);
}

std::optional<uid_t> console_user() {
    struct stat st{};
    if (::stat("/dev/console", &st) != 0) return std::nullopt;
    return st.st_uid;
}

Task<vex::Result<Listener>> new_listener(std::string postfix) {
    const std::string path = config::ipc_path(postfix);
    const std::string pid_path = path + ".pid";
    auto fail_start = [&](vex::Error error) {
        vlog::error(kTarget, "Failed to start ipc{} server at path {}: {}", postfix, path, error.text());
        return vex::fail(std::move(error));
    };

    if (auto dir = check_socket_dir(path); !dir) co_return fail_start(std::move(dir.error()));
    // A live instance keeps its socket: the address is in use.
    if (co_await live_instance_answers(postfix, path, pid_path))
        co_return fail_start(vex::Error::from_errno(EADDRINUSE));

    auto listener = bind_listener(co_await asio::this_coro::executor, path);
    if (!listener) co_return fail_start(std::move(listener.error()));
    vlog::info(kTarget, "Started ipc{} server at path: {}", postfix, path);
    if (auto written = write_pid_file(pid_path); !written) {
        vlog::error(kTarget, "Failed to write ipc{} pid file at path {}: {}", postfix, pid_path, written.error().text());
        // An earlier instance's pid file would name a process that is gone;
        // without one, the next instance goes by our listener.
        (void)::unlink(pid_path.c_str());
    }
    co_return std::move(*listener);
}

namespace {

Task<void> serve(IpcConnection connection, std::string postfix, std::shared_ptr<const MessageHandler> handler) {
    for (;;) {
        auto message = co_await connection.receive();
        if (!message) {
            vlog::trace(kTarget, "ipc '{}' connection closed: {}", postfix, message.error().text());
            co_return;
        }
        if (!*message) continue;  // a frame that does not decode
        co_await (*handler)(std::move(**message), connection);
    }
}

// Out of descriptors or memory the pending connection stays queued and the
// listener stays readable: accepting again at once would spin.
bool out_of_resources(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

// The pause of the accept loop while resources run out: growing, and cut
// short when one of our connections ends and frees its descriptor.
class AcceptPause {
public:
    explicit AcceptPause(asio::any_io_executor executor) : timer_(std::move(executor)) {}

    // One failed accept; the first of an episode is logged.
    Task<void> failed(int err) {
        if (backoff_.failures() == 0)
            vlog::error(kTarget, "Couldn't get client: {}", vex::debug_text(vex::Error::from_errno(err)));
        timer_.expires_after(backoff_.failed());
        waiting_ = true;
        (void)co_await timer_.async_wait(kAwait);
        waiting_ = false;
    }
    // A connection was accepted: an episode of failures is over.
    void accepted(std::string_view postfix) {
        if (const auto failures = backoff_.accepted())
            vlog::info(kTarget, "Accepting ipc{} clients again after {} failed attempts", postfix, failures);
    }
    void connection_ended() {
        if (waiting_) timer_.cancel();
    }

private:
    asio::steady_timer timer_;
    AcceptBackoff backoff_;
    bool waiting_ = false;
};

// Accepts the loop tries in a row before it lets everything else that is
// ready on the runtime run.
constexpr int kAcceptBatch = 8;

constexpr std::chrono::seconds kRefusalSummaryInterval{10};

// The first refusal of a uid is logged at once; later ones only as one count
// per uid and interval, so no peer can grow the log.
class RefusalLog : public std::enable_shared_from_this<RefusalLog> {
public:
    RefusalLog(asio::any_io_executor executor, std::string postfix)
        : executor_(std::move(executor)), postfix_(std::move(postfix)) {}

    void refused(uid_t uid) {
        auto [entry, first] = counts_.try_emplace(uid);
        if (first) {
            vlog::warn(kTarget, "Refused ipc{} connection from uid {}", postfix_, static_cast<long>(uid));
            return;
        }
        if (entry->second++ == 0) asio::co_spawn(executor_, summarise(uid), asio::detached);
    }

private:
    Task<void> summarise(uid_t uid) {
        auto self = shared_from_this();
        co_await vex_common::sleep(static_cast<float>(kRefusalSummaryInterval.count()));
        auto& count = counts_[uid];
        vlog::warn(kTarget, "Refused {} ipc{} connections from uid {} in the last {} s", count, postfix_,
                   static_cast<long>(uid), kRefusalSummaryInterval.count());
        count = 0;
    }

    asio::any_io_executor executor_;
    std::string postfix_;
    std::map<uid_t, std::uint64_t> counts_;  // refusals not yet logged
};

Task<void> serve_then_resume_accepting(IpcConnection connection, std::string postfix,
                                       std::shared_ptr<const MessageHandler> handler,
                                       std::shared_ptr<AcceptPause> pause) {
    co_await serve(std::move(connection), std::move(postfix), std::move(handler));
    pause->connection_ended();
}

}  // namespace

Task<void> handle_connection(IpcConnection connection, std::string postfix) {
    co_await serve(std::move(connection), std::move(postfix), handler_slot());
}

Task<vex::Error> run_server(std::string postfix) {
    auto listener = co_await new_listener(postfix);
    if (!listener) co_return std::move(listener.error());
    auto executor = co_await asio::this_coro::executor;
    const int fd = listener->native_handle();
    const uid_t euid = ::geteuid();
    const auto console = euid == 0 ? console_user() : std::nullopt;
    auto pause = std::make_shared<AcceptPause>(executor);
    auto refusals = std::make_shared<RefusalLog>(executor, postfix);
    for (;;) {
        auto [ec] = co_await listener->async_wait(Listener::wait_read, kAwait);
        if (ec) {
            vlog::error(kTarget, "Couldn't get client: {}", vex::debug_text(vex::Error::from_error_code(ec)));
            continue;
        }
        for (int in_a_row = 0;; ++in_a_row) {
            // The runtime has one thread: while the queue refills as fast as
            // it drains, the connections already accepted, the timers and the
            // refusal log would otherwise never run.
            if (in_a_row == kAcceptBatch) {
                in_a_row = 0;
                co_await asio::post(executor, asio::use_awaitable);
            }
            vex::UniqueFd client(::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
            if (!client) {
                const int err = errno;
                if (err == EINTR) continue;
                if (out_of_resources(err)) {
                    co_await pause->failed(err);
                    continue;
                }
                if (err != EAGAIN && err != EWOULDBLOCK)
                    vlog::error(kTarget, "Couldn't get client: {}", vex::debug_text(vex::Error::from_errno(err)));
                break;
            }
            pause->accepted(postfix);
            const auto uid = peer_uid(client.get());
            if (!uid || !peer_allowed(*uid, euid, console)) {
                refusals->refused(uid.value_or(0));
                continue;
            }
            UnixSocket socket(executor);
            boost::system::error_code assign_ec;
            socket.assign(asio::local::stream_protocol(), client.get(), assign_ec);
            if (assign_ec) {
                vlog::error(kTarget, "Couldn't get client: {}", vex::debug_text(vex::Error::from_error_code(assign_ec)));
                continue;
            }
            client.release();  // the socket owns it now
            asio::co_spawn(executor,
                           serve_then_resume_accepting(IpcConnection(std::move(socket)), postfix, handler_slot(), pause),
                           asio::detached);
        }
    }
}

vex::Error start(std::string_view postfix) {
    std::unique_ptr<asio::io_context> runtime;
    try {
        runtime = std::make_unique<asio::io_context>(1);
    } catch (const std::exception&) {
        vex::die("Failed building the Runtime");
    }
    std::optional<vex::Error> result;
    asio::co_spawn(*runtime, run_server(std::string(postfix)),
                   [&](std::exception_ptr failure, vex::Error error) {
                       result = failure ? vex::Error(vex::ErrorKind::Other, "ipc server ended unexpectedly")
                                        : std::move(error);
                       runtime->stop();
                   });
    runtime->run();
    return result.value_or(vex::Error(vex::ErrorKind::Other, "ipc server ended unexpectedly"));
}

}  // namespace ipc
