/*
 * Carries Data messages as framed JSON text over Unix stream sockets. ipc_connect builds the
 * socket path from a postfix, while ipc_connect_path checks the path and runs a non-blocking
 * connect under one time-out. send serialises a message and writes one frame; the writer is given
 * the reader's codec.raw setting, so both directions share it. receive reads the next frame and
 * turns a cleanly closed stream into the reset_by_peer error. A frame that is not valid UTF-8 or
 * not a message becomes an empty optional, so the caller can keep reading.
 */
#include "ipc/ipc_connection.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/fd.h"
#include "base/utf8.h"
#include "config/paths.h"

namespace ipc {

namespace asio = boost::asio;
using bytes_codec::Bytes;

namespace {

// Awaited operations return their error_code in a tuple instead of throwing it.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Steps 3 to 5 of a connect: address, socket, connect, wait, SO_ERROR.
Task<vex::Result<UnixSocket>> connect_attempt(std::string path) {
    auto executor = co_await asio::this_coro::executor;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Relies on the caller having run check_socket_path. The zeroed addr provides the terminating
    // NUL after a path shorter than sun_path.
    std::memcpy(addr.sun_path, path.data(), path.size());

    // The UniqueFd closes the descriptor on any failure before assign succeeds.
    vex::UniqueFd owned(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!owned) co_return vex::fail_errno(errno);
    UnixSocket socket(executor);
    boost::system::error_code ec;
    socket.assign(asio::local::stream_protocol(), owned.get(), ec);
    if (ec) co_return vex::fail(vex::Error::from_error_code(ec));
    // Released only after assign succeeded, so the descriptor is never closed by two owners.
    const int fd = owned.release();  // the socket owns it now
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) co_return socket;
    // For a non-blocking connect, EINPROGRESS means the connect is still under way. Writability
    // then marks its end, and SO_ERROR gives its outcome.
    if (errno != EINPROGRESS) co_return vex::fail_errno(errno);

    auto [wait_ec] = co_await socket.async_wait(UnixSocket::wait_write, kAwait);
    if (wait_ec) co_return vex::fail(vex::Error::from_error_code(wait_ec));
    int pending = 0;
    socklen_t len = sizeof(pending);
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &len) != 0) co_return vex::fail_errno(errno);
    // pending holds the errno the connect finished with, for example ECONNREFUSED when nothing
    // listens.
    if (pending != 0) co_return vex::fail_errno(pending);
    co_return socket;
}

}  // namespace

vex::Error reset_by_peer() { return vex::Error(vex::ErrorKind::ConnectionReset, "reset by the peer"); }

bool is_reset_by_peer(const vex::Error& error) {
    // Both the kind and the exact message must match, so a ConnectionReset error from any other
    // source does not count as the peer closing.
    return error.kind == vex::ErrorKind::ConnectionReset && error.message == "reset by the peer";
}

vex::Status check_socket_path(std::string_view path) {
    if (path.size() > kMaxSocketPathBytes)
        return vex::fail(vex::ErrorKind::InvalidInput, "path must be shorter than 104 bytes");
    if (path.find('\0') != std::string_view::npos)
        return vex::fail(vex::ErrorKind::InvalidInput, "paths must not contain interior null bytes");
    return {};
}

IpcConnection::IpcConnection(UnixSocket socket) : stream_(std::move(socket)) {}

Task<vex::Status> IpcConnection::send(const Data& message) {
    const std::string text = message.to_json();
    const std::span<const std::uint8_t> payload(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    auto sent = co_await send_frame(payload);
    co_return sent;
}

Task<vex::Status> IpcConnection::send_frame(std::span<const std::uint8_t> payload) {
    co_return co_await write_.send(stream_, read_.codec.raw, payload);
}

Task<vex::Result<bytes_codec::BytesMut>> IpcConnection::receive_frame() {
    auto frame = co_await read_.next(stream_);
    if (!frame) co_return vex::fail(std::move(frame.error()));
    // An empty frame result means the peer closed the stream, and it is reported as an error
    // rather than as an empty message.
    if (!*frame) co_return vex::fail(reset_by_peer());
    co_return std::move(**frame);
}

Task<vex::Result<std::optional<Data>>> IpcConnection::receive() {
    auto frame = co_await read_.next(stream_);
    if (!frame) co_return vex::fail(std::move(frame.error()));
    if (!*frame) co_return vex::fail(reset_by_peer());
    const auto& bytes = **frame;
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // An unusable frame is dropped; the parse error goes nowhere.
    if (!vex::utf8::is_valid(text)) co_return std::optional<Data>{};
    auto message = Data::from_json(text);
    if (!message) co_return std::optional<Data>{};
    co_return std::optional<Data>(std::move(*message));
}

Task<vex::Result<std::optional<Data>>> IpcConnection::receive_timeout(std::uint64_t timeout_ms) {
    co_return co_await vex::with_timeout(receive(), timeout_ms);
}

Task<vex::Result<IpcConnection>> ipc_connect(std::uint64_t timeout_ms, std::string_view postfix) {
    std::string path = config::ipc_path(postfix);
    auto connection = co_await ipc_connect_path(timeout_ms, std::move(path));
    co_return connection;
}

Task<vex::Result<IpcConnection>> ipc_connect_path(std::uint64_t timeout_ms, std::string path) {
    if (auto usable = check_socket_path(path); !usable) co_return vex::fail(std::move(usable.error()));

    // The time-out covers socket creation, connect and the writability wait, but not the path
    // check, which fails at once.
    auto socket = co_await vex::with_timeout(connect_attempt(std::move(path)), timeout_ms);
    if (!socket) co_return vex::fail(std::move(socket.error()));
    co_return IpcConnection(std::move(*socket));
}

}  // namespace ipc
