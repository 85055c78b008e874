#include "net/tcp.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include <boost/asio/error.hpp>

namespace tcp {

namespace {

// Room made before each read when no frame asks for more.
constexpr std::size_t kMinRead = 4096;

}  // namespace

vex::Error error_of(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
        return vex::Error::from_errno(ec.value());
    return vex::Error(vex::ErrorKind::Other, ec.message());
}

bool is_cancelled(const vex::Error& e) { return e.os_error == ECANCELED; }

asio::awaitable<vex::Result<std::optional<Bytes>>> FramedRead::next(ByteStream& stream) {
    if (errored) {
        errored = false;
        co_return std::nullopt;
    }
    for (;;) {
        if (eof) {
            auto last = bytes_codec::decode_eof(codec, buffer);
            if (!last) {
                // Reported once; the stream has nothing more to give.
                buffer.clear();
                codec.decode_state = bytes_codec::AwaitingHeader{};
                errored = true;
            }
            co_return last;
        }
        auto frame = bytes_codec::decode_frame(codec, buffer);
        if (!frame) {
            errored = true;
            co_return frame;
        }
        if (*frame) co_return frame;
        buffer.reserve(bytes_codec::read_reserve(codec, buffer, kMinRead));
        auto n = co_await stream.read_some(buffer.spare());
        if (!n) {
            // A cancelled read consumed nothing: the stream is still good.
            if (!is_cancelled(n.error())) errored = true;
            co_return std::unexpected(std::move(n.error()));
        }
        if (*n == 0)
            eof = true;
        else
            buffer.commit(*n);
        // Cancelled (a time-out) while the read was completing: keep what
        // arrived for the next receive rather than hand a frame to a waiter
        // that has already given up on it.
        const auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none)
            co_return std::unexpected(vex::Error::from_errno(ECANCELED));
    }
}

asio::awaitable<vex::Status> FramedWrite::flush(ByteStream& stream) {
    while (!buffer.empty()) {
        auto n = co_await stream.write_some(buffer.bytes());
        if (!n) co_return std::unexpected(std::move(n.error()));
        if (*n == 0) co_return vex::fail(vex::ErrorKind::WriteZero, "failed to write frame to transport");
        buffer.consume(*n);
    }
    co_return vex::Status{};
}

asio::awaitable<vex::Status> FramedWrite::send(ByteStream& stream, bool raw, Bytes payload) {
    if (buffer.size() >= kBackpressure) {
        auto flushed = co_await flush(stream);
        if (!flushed) co_return flushed;
    }
    auto encoded = bytes_codec::encode_frame(raw, payload, buffer);
    if (!encoded) co_return encoded;
    co_return co_await flush(stream);
}

vex::Result<Socket> new_bound_socket(const asio::any_io_executor& ex, const Endpoint& local) {
    const int family = local.address().is_v6() ? AF_INET6 : AF_INET;
    const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return vex::fail_errno(errno);
    const int one = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, local.data(), static_cast<socklen_t>(local.size())) != 0) {
        const int err = errno;
        ::close(fd);
        return vex::fail_errno(err);
    }
    Socket socket(ex);
    boost::system::error_code ec;
    socket.assign(local.protocol(), fd, ec);
    if (ec) {
        ::close(fd);
        return std::unexpected(error_of(ec));
    }
    return socket;
}

vex::Result<std::pair<std::string, std::uint16_t>> split_target(std::string_view target) {
    std::string_view host;
    std::string_view port;
    if (target.starts_with('[')) {
        const auto close = target.find("]:");
        if (close == std::string_view::npos)
            return vex::fail(vex::ErrorKind::InvalidInput, "invalid socket address");
        host = target.substr(1, close - 1);
        port = target.substr(close + 2);
    } else {
        const auto colon = target.rfind(':');
        if (colon == std::string_view::npos)
            return vex::fail(vex::ErrorKind::InvalidInput, "invalid socket address");
        host = target.substr(0, colon);
        port = target.substr(colon + 1);
    }
    std::uint16_t value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || ec != std::errc() || end != port.data() + port.size())
        return vex::fail(vex::ErrorKind::InvalidInput, "invalid port value");
    return std::pair{std::string(host), value};
}

namespace {

asio::awaitable<vex::Status> connect_socket(Socket& socket, Endpoint peer) {
    auto [ec] = co_await socket.async_connect(peer, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(error_of(ec));
    co_return vex::Status{};
}

Endpoint unspecified_for(const Endpoint& peer) {
    if (peer.address().is_v6()) return Endpoint(asio::ip::address_v6::any(), 0);
    return Endpoint(asio::ip::address_v4::any(), 0);
}

}  // namespace

TcpTransport::TcpTransport(std::unique_ptr<ByteStream> stream, Endpoint local_addr)
    : stream_(std::move(stream)), local_addr_(local_addr) {}

asio::awaitable<vex::Result<TcpTransport>> TcpTransport::connect_addrs(std::vector<Endpoint> addrs,
                                                                       std::string target,
                                                                       std::optional<Endpoint> local,
                                                                       std::uint64_t timeout_ms) {
    auto ex = co_await asio::this_coro::executor;
    for (const auto& peer : addrs) {
        auto socket = new_bound_socket(ex, local ? *local : unspecified_for(peer));
        if (!socket) continue;
        auto connected = co_await with_timeout(connect_socket(*socket, peer),
                                               std::chrono::milliseconds(timeout_ms));
        if (!connected) continue;  // the socket closes as it goes
        boost::system::error_code ec;
        socket->set_option(asio::ip::tcp::no_delay(true), ec);
        const Endpoint local_end = socket->local_endpoint(ec);
        if (ec) co_return std::unexpected(error_of(ec));
        co_return TcpTransport(std::make_unique<AsioByteStream<Socket>>(std::move(*socket)), local_end);
    }
    co_return vex::fail(vex::ErrorKind::Other, "Failed to connect to " + target);
}

asio::awaitable<vex::Result<TcpTransport>> TcpTransport::connect(std::string target,
                                                                 std::optional<Endpoint> local,
                                                                 std::uint64_t timeout_ms) {
    auto parts = split_target(target);
    if (!parts) co_return std::unexpected(std::move(parts.error()));
    auto& [host, port] = *parts;
    std::vector<Endpoint> addrs;
    boost::system::error_code ec;
    const auto literal = asio::ip::make_address(host, ec);
    if (!ec) {
        addrs.emplace_back(literal, port);
    } else {
        // Host names go to the system resolver on the runtime's own thread;
        // no flags, so loopback-only machines still resolve.
        asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
        auto [rec, results] = co_await resolver.async_resolve(
            host, std::to_string(port), asio::ip::resolver_base::flags(), asio::as_tuple(asio::use_awaitable));
        if (rec) co_return std::unexpected(error_of(rec));
        for (const auto& entry : results) addrs.push_back(entry.endpoint());
    }
    co_return co_await connect_addrs(std::move(addrs), std::move(target), local, timeout_ms);
}

asio::awaitable<vex::Result<std::optional<Bytes>>> TcpTransport::receive() {
    auto frame = co_await read_.next(*stream_);
    if (!frame || !*frame || !cipher) co_return frame;
    auto opened = cipher->open(**frame);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    co_return frame;
}

asio::awaitable<vex::Status> TcpTransport::send(Bytes payload) {
    if (cipher) payload = cipher->seal(payload);
    co_return co_await send_bytes(std::move(payload));
}

asio::awaitable<vex::Status> TcpTransport::send_frame(Bytes payload) {
    co_return co_await write_.send(*stream_, read_.codec.raw, std::move(payload));
}

asio::awaitable<vex::Status> TcpTransport::send_bytes(Bytes payload) {
    if (send_timeout == 0) co_return co_await send_frame(std::move(payload));
    co_return co_await with_timeout(send_frame(std::move(payload)), std::chrono::milliseconds(send_timeout));
}

}  // namespace tcp
