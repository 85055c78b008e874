/*
 * Carries length-framed payloads over a connected byte stream and opens the TCP connections that
 * carry them. FramedRead fills a buffer from the stream and decodes it with bytes_codec.
 * FramedWrite encodes each frame into its own buffer and flushes it. TcpTransport owns the stream
 * and both sides, opens received frames and seals sent ones when a cipher is set, and can put a
 * time limit on sends. Both buffers and the decode state outlive each call, so bytes from an
 * interrupted receive or send are kept for the next call. connect checks the target with
 * split_target, resolves it unless it is an IP literal, and hands the addresses to connect_addrs.
 */
#include "net/tcp.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/error.hpp>

#include "base/fd.h"

namespace tcp {

namespace {

// Room made before each read when no frame asks for more.
constexpr std::size_t kMinRead = 4096;

}  // namespace

// Only os_error is compared, so an error counts as a cancellation exactly when it carries
// ECANCELED; that is also the code next() returns for a late cancellation.
bool is_cancelled(const vex::Error& e) { return e.os_error == ECANCELED; }

asio::awaitable<vex::Result<std::optional<bytes_codec::BytesMut>>> FramedRead::next(ByteStream& stream) {
    // After an error has been returned, the next call reports end of stream once and clears the
    // flag. The call after that decodes and reads again.
    if (errored) {
        errored = false;
        co_return std::nullopt;
    }
    for (;;) {
        // eof stays set, so every later call goes straight to decode_eof on what is buffered. A
        // failure there resets the decoder and sets errored, so the following call gets nullopt.
        if (eof) {
            auto last = bytes_codec::decode_eof(codec, buffer);
            if (!last) {
                // Reported once; the stream has nothing more to give.
                buffer.clear();
                codec.decode_state = bytes_codec::AwaitingHeader{};
                codec.payload = {};
                errored = true;
            }
            co_return last;
        }
        // Buffered bytes are decoded before any read, so several frames that came in one read are
        // handed out without touching the stream. An empty optional means more bytes are needed.
        auto frame = bytes_codec::decode_frame(codec, buffer);
        if (!frame) {
            errored = true;
            co_return frame;
        }
        if (*frame) co_return frame;
        // The codec sizes the room it needs for the frame under way; kMinRead is the floor, so
        // each read can take at least 4096 bytes.
        auto n = co_await stream.read_some(bytes_codec::read_room(codec, buffer, kMinRead));
        if (!n) {
            // A cancelled read consumed nothing: the stream is still good.
            if (!is_cancelled(n.error())) errored = true;
            co_return std::unexpected(std::move(n.error()));
        }
        // A zero-byte read marks end of stream and the loop goes round to the decode_eof branch.
        // Otherwise commit_read makes the n new bytes visible to the decoder.
        if (*n == 0)
            eof = true;
        else
            bytes_codec::commit_read(codec, buffer, *n);
        // Cancelled (a time-out) while the read was completing: keep what
        // arrived for the next receive rather than hand a frame to a waiter
        // that has already given up on it.
        const auto state = co_await asio::this_coro::cancellation_state;
        // This check runs after the bytes have been committed, so they stay in the buffer even
        // though this call reports a cancellation.
        if (state.cancelled() != asio::cancellation_type::none)
            co_return std::unexpected(vex::Error::from_errno(ECANCELED));
    }
}

asio::awaitable<vex::Status> FramedWrite::flush(ByteStream& stream) {
    // Each write consumes only what was written, so after a partial write the rest goes next. On
    // an error the unwritten bytes stay buffered. A zero-byte write fails with WriteZero rather
    // than looping.
    while (!buffer.empty()) {
        auto n = co_await stream.write_some(buffer.bytes());
        if (!n) co_return std::unexpected(std::move(n.error()));
        if (*n == 0) co_return vex::fail(vex::ErrorKind::WriteZero, "failed to write frame to transport");
        buffer.consume(*n);
    }
    co_return vex::Status{};
}

asio::awaitable<vex::Status> FramedWrite::send(ByteStream& stream, bool raw, std::span<const std::uint8_t> payload) {
    // Leftovers below kBackpressure stay put and the new frame is appended behind them, so one
    // flush sends both. For example, 3000 left bytes plus a new frame go out together, while 8192
    // or more are flushed first.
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
    // UniqueFd closes the descriptor on every early return below.
    vex::UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
    if (!fd) return vex::fail_errno(errno);
    const int one = 1;
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd.get(), local.data(), static_cast<socklen_t>(local.size())) != 0) return vex::fail_errno(errno);
    Socket socket(ex);
    boost::system::error_code ec;
    socket.assign(local.protocol(), fd.get(), ec);
    if (ec) return std::unexpected(vex::Error::from_error_code(ec));
    // The descriptor is released only after assign succeeded. If assign fails, UniqueFd still
    // closes it.
    fd.release();  // the socket owns it now
    return socket;
}

std::optional<HostPortText> split_host_port(std::string_view text) {
    // For "[::1]:80", close is 4, the host is "::1" and the port is "80". "[::1]" has no "]:" and
    // gives none.
    if (text.starts_with('[')) {
        const auto close = text.find("]:");
        if (close == std::string_view::npos) return std::nullopt;
        return HostPortText{text.substr(1, close - 1), text.substr(close + 2), true};
    }
    // The last colon splits, so "::1:80" gives host "::1" and port "80", and "host:" gives an
    // empty port that parse_port rejects.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return HostPortText{text.substr(0, colon), text.substr(colon + 1), false};
}

std::optional<std::uint16_t> parse_port(std::string_view text, bool plus_allowed) {
    if (plus_allowed && text.starts_with('+')) text.remove_prefix(1);
    // At most five digits are accepted, so the accumulator cannot overflow; "99999" is built and
    // then refused by the range check. "+" alone becomes empty and is refused, and leading zeros
    // pass ("00080" is 80).
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

vex::Result<std::pair<std::string, std::uint16_t>> split_target(std::string_view target) {
    const auto parts = split_host_port(target);
    if (!parts) return vex::fail(vex::ErrorKind::InvalidInput, "invalid socket address");
    const auto port = parse_port(parts->port);
    if (!port) return vex::fail(vex::ErrorKind::InvalidInput, "invalid port value");
    return std::pair{std::string(parts->host), *port};
}

namespace {

asio::awaitable<vex::Status> connect_socket(Socket& socket, Endpoint peer) {
    auto [ec] = co_await socket.async_connect(peer, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(vex::Error::from_error_code(ec));
    co_return vex::Status{};
}

// Port 0 on the any-address lets the system pick the local address and port, in the peer's family.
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
    // Addresses are tried in order, each with its own timeout. A socket or connect failure,
    // including a time-out, moves on silently, so only the final message is reported.
    for (const auto& peer : addrs) {
        auto socket = new_bound_socket(ex, local ? *local : unspecified_for(peer));
        if (!socket) continue;
        auto connected = co_await vex::with_timeout(connect_socket(*socket, peer), timeout_ms);
        if (!connected) continue;  // the socket closes as it goes
        boost::system::error_code ec;
        socket->set_option(asio::ip::tcp::no_delay(true), ec);
        const Endpoint local_end = socket->local_endpoint(ec);
        // A local_endpoint failure returns at once and the remaining addresses are not tried.
        if (ec) co_return std::unexpected(vex::Error::from_error_code(ec));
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
    // The brackets were already dropped by split_host_port, so a bracketed IPv6 literal also skips
    // the resolver.
    const auto literal = asio::ip::make_address(host, ec);
    if (!ec) {
        addrs.emplace_back(literal, port);
    } else {
        // Host names go to the system resolver on the runtime's own thread;
        // no flags, so loopback-only machines still resolve.
        asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
        auto [rec, results] = co_await resolver.async_resolve(
            host, std::to_string(port), asio::ip::resolver_base::flags(), asio::as_tuple(asio::use_awaitable));
        if (rec) co_return std::unexpected(vex::Error::from_error_code(rec));
        // Every resolved endpoint is kept, in the resolver's order.
        for (const auto& entry : results) addrs.push_back(entry.endpoint());
    }
    co_return co_await connect_addrs(std::move(addrs), std::move(target), local, timeout_ms);
}

asio::awaitable<vex::Result<std::optional<bytes_codec::BytesMut>>> TcpTransport::receive() {
    auto frame = co_await read_.next(*stream_);
    // Errors, end of stream, and frames read without a cipher pass through as they are.
    if (!frame || !*frame || !cipher) co_return frame;
    auto opened = cipher->open(**frame);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    // The frame buffer itself is returned and the value open gave back is not used; only a failed
    // open changes the outcome.
    co_return frame;
}

asio::awaitable<vex::Status> TcpTransport::send(Bytes payload) {
    // Sealing happens here only, so send_bytes writes its payload as given.
    if (cipher) payload = cipher->seal(payload);
    co_return co_await send_bytes(std::move(payload));
}

asio::awaitable<vex::Status> TcpTransport::send_frame(Bytes payload) {
    // The raw flag comes from the read side's codec, so frames are written in the same mode they
    // are decoded in.
    co_return co_await write_.send(*stream_, read_.codec.raw, payload);
}

asio::awaitable<vex::Status> TcpTransport::send_bytes(Bytes payload) {
    // A send_timeout of 0 runs the send without a timer.
    if (send_timeout == 0) co_return co_await send_frame(std::move(payload));
    co_return co_await vex::with_timeout(send_frame(std::move(payload)), send_timeout);
}

}  // namespace tcp
