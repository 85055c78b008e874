#include "ipc/server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>
#include <fstream>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/fd.h"
#include "base/log.h"
#include "base/utf8.h"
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

// The directory of the socket must belong to root or to us: anyone else
// could swap the socket or its pid file under us.
vex::Status check_socket_dir(const std::string& path) {
    const auto slash = path.rfind('/');
    const std::string dir = slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
    vex::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return vex::fail_errno(errno);
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return vex::fail_errno(errno);
    if (st.st_uid != 0 && st.st_uid != ::geteuid())
        return vex::fail(vex::ErrorKind::PermissionDenied,
                         fmt::format("socket directory {} is owned by uid {}", dir, st.st_uid));
    return {};
}

// A live instance of this program answers at the socket: the pid file names
// a process of our own name and a connect succeeds within a second.
Task<bool> live_instance_answers(const std::string& postfix, const std::string& pid_path) {
    auto text = read_pid_file(pid_path);
    if (!text) co_return false;
    auto pid = parse_pid(*text);
    if (!pid) co_return false;
    auto other = process_name(*pid);
    if (!other) co_return false;
    auto self = process_name(static_cast<std::uint64_t>(::getpid()));
    if (!self || *self != *other) co_return false;
    auto probe = co_await ipc_connect(1000, postfix);
    co_return probe.has_value();  // the probe connection closes here
}

vex::Result<Listener> bind_listener(asio::any_io_executor executor, const std::string& path) {
    // Only a path a client can reach: otherwise the next instance's probe
    // would fail, remove our socket and bind its own.
    if (auto usable = check_socket_path(path); !usable) return vex::fail(std::move(usable.error()));
    sockaddr_un addr{};
    static_assert(kMaxSocketPathBytes < sizeof(addr.sun_path));
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());

    vex::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return vex::fail_errno(errno);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(fd.get(), kListenBacklog) != 0)
        return vex::fail_errno(errno);
    Listener listener(executor);
    boost::system::error_code ec;
    listener.assign(asio::local::stream_protocol(), fd.get(), ec);
    if (ec) return vex::fail(vex::Error::from_error_code(ec));
    fd.release();  // the listener owns it now
    return listener;
}

void write_pid_file(const std::string& pid_path) {
    vex::UniqueFd fd(::open(pid_path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
    if (!fd) return;
    struct stat st{};
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
        (void)::fchmod(fd.get(), 0644);
        if (::ftruncate(fd.get(), 0) == 0) (void)vex::write_all(fd.get(), std::to_string(::getpid()));
    }
}

bool peer_uid(int fd, uid_t& uid) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred)) return false;
    uid = cred.uid;
    return true;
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
    const bool live = co_await live_instance_answers(postfix, pid_path);
    if (!live) ::unlink(path.c_str());

    auto listener = bind_listener(co_await asio::this_coro::executor, path);
    if (!listener) co_return fail_start(std::move(listener.error()));
    vlog::info(kTarget, "Started ipc{} server at path: {}", postfix, path);
    (void)::chmod(path.c_str(), 0777);
    write_pid_file(pid_path);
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
    for (;;) {
        auto [ec] = co_await listener->async_wait(Listener::wait_read, kAwait);
        if (ec) {
            vlog::error(kTarget, "Couldn't get client: {}", vex::debug_text(vex::Error::from_error_code(ec)));
            continue;
        }
        for (;;) {
            vex::UniqueFd client(::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
            if (!client) {
                if (errno == EINTR) continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK)
                    vlog::error(kTarget, "Couldn't get client: {}", vex::debug_text(vex::Error::from_errno(errno)));
                break;
            }
            uid_t uid = 0;
            if (!peer_uid(client.get(), uid) || !peer_allowed(uid, euid, console)) {
                vlog::warn(kTarget, "Refused ipc{} connection from uid {}", postfix, static_cast<long>(uid));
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
            asio::co_spawn(executor, serve(IpcConnection(std::move(socket)), postfix, handler_slot()), asio::detached);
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
