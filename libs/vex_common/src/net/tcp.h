// Framed TCP transport: one connection to a server carrying FrameCodec frames,
// optionally sealed with a FrameCipher. Runs on Boost.Asio coroutines.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/error.h"
#include "base/timeout.h"
#include "net/bytes_codec.h"
#include "net/frame_cipher.h"

namespace tcp {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;
using Endpoint = asio::ip::tcp::endpoint;
using Socket = asio::ip::tcp::socket;

// A connected byte stream: plain TCP, or whatever a proxy produced (with or
// without TLS). Errors come back as values; operation_aborted means the
// operation was cancelled (a time-out) and nothing was consumed.
class ByteStream {
public:
    virtual ~ByteStream() = default;
    // At least one byte, or 0 at end of stream.
    virtual asio::awaitable<vex::Result<std::size_t>> read_some(std::span<std::uint8_t> into) = 0;
    virtual asio::awaitable<vex::Result<std::size_t>> write_some(std::span<const std::uint8_t> from) = 0;
    virtual asio::awaitable<vex::Status> shutdown() = 0;
};

// True for the error a cancelled operation reports.
bool is_cancelled(const vex::Error& e);

// Adapts any Asio stream (ip::tcp::socket, ssl::stream<...>, local socket).
template <class S>
class AsioByteStream : public ByteStream {
public:
    explicit AsioByteStream(S stream) : stream_(std::move(stream)) {}

    S& get() { return stream_; }

    asio::awaitable<vex::Result<std::size_t>> read_some(std::span<std::uint8_t> into) override {
        auto [ec, n] = co_await stream_.async_read_some(asio::buffer(into.data(), into.size()),
                                                        asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::eof) co_return std::size_t{0};
        if (ec) co_return std::unexpected(vex::Error::from_error_code(ec));
        co_return n;
    }
    asio::awaitable<vex::Result<std::size_t>> write_some(std::span<const std::uint8_t> from) override {
        auto [ec, n] = co_await stream_.async_write_some(asio::buffer(from.data(), from.size()),
                                                         asio::as_tuple(asio::use_awaitable));
        if (ec) co_return std::unexpected(vex::Error::from_error_code(ec));
        co_return n;
    }
    asio::awaitable<vex::Status> shutdown() override {
        if constexpr (requires { stream_.shutdown(asio::socket_base::shutdown_send); }) {
            boost::system::error_code ec;
            stream_.shutdown(asio::socket_base::shutdown_send, ec);
            if (ec) co_return std::unexpected(vex::Error::from_error_code(ec));
        } else {
            auto [ec] = co_await stream_.async_shutdown(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return std::unexpected(vex::Error::from_error_code(ec));
        }
        co_return vex::Status{};
    }

private:
    S stream_;
};

// Reading side of a framed stream. The buffer and decode state live here, not
// in the read in flight, so a cancelled receive loses nothing.
struct FramedRead {
    bytes_codec::FrameCodec codec;
    bytes_codec::BytesMut buffer{8192};
    // Set after an error was returned: the next receive reports end of stream.
    bool errored = false;
    // Set once the stream has reported its end.
    bool eof = false;

    // Next payload, nullopt at end of stream, or the read/decode error. A
    // payload is read straight into the buffer handed out.
    asio::awaitable<vex::Result<std::optional<bytes_codec::BytesMut>>> next(ByteStream& stream);
};

// Writing side of a framed stream.
struct FramedWrite {
    static constexpr std::size_t kBackpressure = 8192;
    bytes_codec::BytesMut buffer{8192};

    // Frames `payload` and writes until the buffer is empty. Bytes left by
    // an earlier failed or abandoned send go out first.
    asio::awaitable<vex::Status> send(ByteStream& stream, bool raw, std::span<const std::uint8_t> payload);
    asio::awaitable<vex::Status> flush(ByteStream& stream);
};

// A non-blocking, close-on-exec TCP socket of `local`'s family with
// SO_REUSEPORT and SO_REUSEADDR set, bound to `local`, not yet connected.
vex::Result<Socket> new_bound_socket(const asio::any_io_executor& ex, const Endpoint& local);

// The one host:port reader of the network layer.
// "host:port" and "1.2.3.4:port" split at the last colon; "[v6]:port" at the
// closing bracket, with the brackets dropped. None without a port part.
struct HostPortText {
    std::string_view host;
    std::string_view port;
    bool bracketed = false;
};
std::optional<HostPortText> split_host_port(std::string_view text);
// A decimal port 0..65535; a leading '+' only when `plus_allowed`.
std::optional<std::uint16_t> parse_port(std::string_view text, bool plus_allowed = false);
// split_host_port and parse_port together; "invalid socket address" or
// "invalid port value" (InvalidInput) otherwise.
vex::Result<std::pair<std::string, std::uint16_t>> split_target(std::string_view target);

class TcpTransport {
public:
    // Wraps a connected stream (a direct connection or a proxy's).
    TcpTransport(std::unique_ptr<ByteStream> stream, Endpoint local_addr);
    TcpTransport(TcpTransport&&) noexcept = default;
    TcpTransport& operator=(TcpTransport&&) noexcept = default;

    // Resolves `target` and tries each address in order, each under its own
    // `timeout_ms`, bound to `local` or to the unspecified address of the
    // target's family. "Failed to connect to " + target when none connects.
    static asio::awaitable<vex::Result<TcpTransport>> connect(std::string target,
                                                              std::optional<Endpoint> local,
                                                              std::uint64_t timeout_ms);
    // As connect, over addresses already resolved; `target` names them in
    // the error.
    static asio::awaitable<vex::Result<TcpTransport>> connect_addrs(std::vector<Endpoint> addrs,
                                                                    std::string target,
                                                                    std::optional<Endpoint> local,
                                                                    std::uint64_t timeout_ms);

    // Next payload (opened when a cipher is set), nullopt at end of stream.
    asio::awaitable<vex::Result<std::optional<bytes_codec::BytesMut>>> receive();
    // Seals when a cipher is set, then send_bytes.
    asio::awaitable<vex::Status> send(Bytes payload);
    asio::awaitable<vex::Status> send_bytes(Bytes payload);

    const Endpoint& local_addr() const { return local_addr_; }
    const bytes_codec::FrameCodec& codec() const { return read_.codec; }
    // A frame announced above `max` fails the receive with "Too big packet".
    void set_max_payload(std::uint64_t max) { read_.codec.max_payload = max; }
    // Bytes read and kept for the next receive (the frame begun included).
    std::size_t buffered() const { return read_.buffer.size() + read_.codec.payload.size(); }
    std::size_t read_capacity() const { return read_.buffer.capacity(); }
    ByteStream& stream() { return *stream_; }

    std::optional<FrameCipher> cipher;
    // Milliseconds a send may take; 0 means no limit.
    std::uint64_t send_timeout = 0;

private:
    asio::awaitable<vex::Status> send_frame(Bytes payload);

    std::unique_ptr<ByteStream> stream_;
    FramedRead read_;
    FramedWrite write_;
    Endpoint local_addr_;
};

}  // namespace tcp
