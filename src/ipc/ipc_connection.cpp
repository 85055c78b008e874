#include "ipc/ipc_connection.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/utf8.h"
#include "config/paths.h"

namespace ipc {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using bytes_codec::Bytes;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// Smallest room made before a read, so small frames arrive in one call.
constexpr std::size_t kMinRead = 4096;

vex::Error error_from(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category() ||
        ec.category() == boost::system::generic_category())
        return vex::Error::from_errno(ec.value());
    return vex::Error(vex::ErrorKind::Other, ec.message());
}

// Steps 3 to 5 of a connect: address, socket, connect, wait, SO_ERROR.
Task<vex::Result<UnixSocket>> connect_attempt(std::string path) {
    auto executor = co_await asio::this_coro::executor;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());

    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) co_return vex::fail_errno(errno);
    UnixSocket socket(executor);
    boost::system::error_code ec;
    socket.assign(asio::local::stream_protocol(), fd, ec);
    if (ec) {
        ::close(fd);
        co_return vex::fail(error_from(ec));
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) co_return socket;
    if (errno != EINPROGRESS) co_return vex::fail_errno(errno);

    auto [wait_ec] = co_await socket.async_wait(UnixSocket::wait_write, kAwait);
    if (wait_ec) co_return vex::fail(error_from(wait_ec));
    int pending = 0;
    socklen_t len = sizeof(pending);
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &len) != 0) co_return vex::fail_errno(errno);
    if (pending != 0) co_return vex::fail_errno(pending);
    co_return socket;
}

}  // namespace

vex::Error reset_by_peer() { return vex::Error(vex::ErrorKind::ConnectionReset, "reset by the peer"); }

bool is_reset_by_peer(const vex::Error& error) {
    return error.kind == vex::ErrorKind::ConnectionReset && error.message == "reset by the peer";
}

vex::Status check_socket_path(std::string_view path) {
    if (path.size() > kMaxSocketPathBytes)
        return vex::fail(vex::ErrorKind::InvalidInput, "path must be shorter than 104 bytes");
    if (path.find('\0') != std::string_view::npos)
        return vex::fail(vex::ErrorKind::InvalidInput, "paths must not contain interior null bytes");
    return {};
}

std::optional<Clock::time_point> deadline_after(std::uint64_t timeout_ms) {
    const auto now = Clock::now();
    const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
    if (timeout_ms >= static_cast<std::uint64_t>(room.count())) return std::nullopt;
    return now + std::chrono::milliseconds(timeout_ms);
}

IpcConnection::IpcConnection(UnixSocket socket) : socket_(std::move(socket)) {}

Task<vex::Status> IpcConnection::send(const Data& message) {
    const std::string text = message.to_json();
    const std::span<const std::uint8_t> payload(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    auto sent = co_await send_frame(payload);
    co_return sent;
}

Task<vex::Status> IpcConnection::send_frame(std::span<const std::uint8_t> payload) {
    if (write_buffer_.size() >= kFlushThreshold) {
        // (Awaited outside the condition: g++ 12 mishandles temporaries of a
        // co_await inside an if condition.)
        auto flushed = co_await flush();
        if (!flushed) co_return flushed;
    }
    if (auto encoded = bytes_codec::encode_frame(codec_.raw, Bytes(payload.begin(), payload.end()), write_buffer_);
        !encoded)
        co_return encoded;
    auto flushed = co_await flush();
    co_return flushed;
}

Task<vex::Status> IpcConnection::flush() {
    const int fd = socket_.native_handle();
    while (!write_buffer_.empty()) {
        ssize_t n = ::send(fd, write_buffer_.data(), write_buffer_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            write_buffer_.consume(static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) co_return vex::fail(vex::ErrorKind::WriteZero, "failed to write frame to transport");
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) co_return vex::fail_errno(errno);
        auto [ec] = co_await socket_.async_wait(UnixSocket::wait_write, kAwait);
        if (ec) co_return vex::fail(error_from(ec));
    }
    co_return vex::Status{};
}

Task<vex::Result<std::optional<Bytes>>> IpcConnection::next_frame() {
    const int fd = socket_.native_handle();
    for (;;) {
        if (errored_) {
            // The receive after a read-side error reports the end of the stream.
            errored_ = false;
            readable_ = false;
            co_return std::optional<Bytes>{};
        }
        if (readable_) {
            if (eof_) {
                auto frame = bytes_codec::decode_eof(codec_, read_buffer_);
                if (!frame) {
                    errored_ = true;
                    co_return vex::fail(std::move(frame.error()));
                }
                if (!*frame) readable_ = false;
                co_return std::move(*frame);
            }
            auto frame = bytes_codec::decode_frame(codec_, read_buffer_);
            if (!frame) {
                errored_ = true;
                co_return vex::fail(std::move(frame.error()));
            }
            if (*frame) co_return std::move(*frame);
            readable_ = false;
        }
        if (eof_) co_return std::optional<Bytes>{};

        const std::size_t want = bytes_codec::read_reserve(codec_, read_buffer_, kMinRead);
        if (read_buffer_.spare_capacity() < want) read_buffer_.reserve(want);
        auto spare = read_buffer_.spare();
        ssize_t n = ::recv(fd, spare.data(), spare.size(), MSG_DONTWAIT);
        if (n > 0) {
            read_buffer_.commit(static_cast<std::size_t>(n));
            readable_ = true;
            continue;
        }
        if (n == 0) {
            eof_ = true;
            readable_ = true;
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            errored_ = true;
            co_return vex::fail_errno(errno);
        }
        auto [ec] = co_await socket_.async_wait(UnixSocket::wait_read, kAwait);
        if (ec == asio::error::operation_aborted) {
            // Abandoned by a time-out: nothing was read, the state is unchanged.
            co_return vex::fail(error_from(ec));
        }
        if (ec) {
            errored_ = true;
            co_return vex::fail(error_from(ec));
        }
    }
}

Task<vex::Result<Bytes>> IpcConnection::receive_frame() {
    auto frame = co_await next_frame();
    if (!frame) co_return vex::fail(std::move(frame.error()));
    if (!*frame) co_return vex::fail(reset_by_peer());
    co_return std::move(**frame);
}

Task<vex::Result<std::optional<Data>>> IpcConnection::receive() {
    auto frame = co_await next_frame();
    if (!frame) co_return vex::fail(std::move(frame.error()));
    if (!*frame) co_return vex::fail(reset_by_peer());
    const Bytes& bytes = **frame;
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // An unusable frame is dropped; the parse error goes nowhere.
    if (!vex::utf8::is_valid(text)) co_return std::optional<Data>{};
    auto message = Data::from_json(text);
    if (!message) co_return std::optional<Data>{};
    co_return std::optional<Data>(std::move(*message));
}

Task<vex::Result<std::optional<Data>>> IpcConnection::receive_timeout(std::uint64_t timeout_ms) {
    const auto deadline = deadline_after(timeout_ms);
    if (!deadline) {
        auto result = co_await receive();
        co_return result;
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, *deadline);
    auto outcome = co_await (receive() || timer.async_wait(asio::use_awaitable));
    if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
    co_return vex::fail(vex::Error::timeout());
}

Task<vex::Result<IpcConnection>> ipc_connect(std::uint64_t timeout_ms, std::string_view postfix) {
    std::string path = config::ipc_path(postfix);
    auto connection = co_await ipc_connect_path(timeout_ms, std::move(path));
    co_return connection;
}

Task<vex::Result<IpcConnection>> ipc_connect_path(std::uint64_t timeout_ms, std::string path) {
    const auto deadline = deadline_after(timeout_ms);
    if (auto usable = check_socket_path(path); !usable) co_return vex::fail(std::move(usable.error()));

    vex::Result<UnixSocket> socket = vex::fail(vex::Error::timeout());
    if (!deadline) {
        socket = co_await connect_attempt(std::move(path));
    } else {
        asio::steady_timer timer(co_await asio::this_coro::executor, *deadline);
        auto outcome = co_await (connect_attempt(std::move(path)) || timer.async_wait(asio::use_awaitable));
        if (outcome.index() == 0) socket = std::move(std::get<0>(outcome));
    }
    if (!socket) co_return vex::fail(std::move(socket.error()));
    co_return IpcConnection(std::move(*socket));
}

}  // namespace ipc
