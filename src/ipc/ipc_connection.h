// One framed connection over a local IPC socket: the byte stream is cut into
// frames by the length-prefix codec, each frame carrying one `Data` message as
// JSON text. The same type serves the client and the server end.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "base/error.h"
#include "base/timeout.h"
#include "ipc/data.h"
#include "net/bytes_codec.h"
#include "net/tcp.h"

namespace ipc {

template <class T>
using Task = boost::asio::awaitable<T>;
using UnixSocket = boost::asio::local::stream_protocol::socket;

// Unix socket addresses hold at most 103 bytes of path on macOS; the same
// limit is kept here so paths behave alike on both systems.
inline constexpr std::size_t kMaxSocketPathBytes = 103;

// Whether `ipc_connect` can reach a socket at `path`: at most
// kMaxSocketPathBytes bytes and no NUL. The server binds only such paths, so
// a second instance's probe always reaches the first.
vex::Status check_socket_path(std::string_view path);

// "reset by the peer": the end of the stream as a receive error.
vex::Error reset_by_peer();
bool is_reset_by_peer(const vex::Error& error);

class IpcConnection {
public:
    static constexpr std::size_t kBufferCapacity = 8192;
    // A send first flushes a write buffer holding at least this much.
    static constexpr std::size_t kFlushThreshold = tcp::FramedWrite::kBackpressure;

    // Takes over a connected, non-blocking, close-on-exec socket.
    explicit IpcConnection(UnixSocket socket);
    IpcConnection(IpcConnection&&) noexcept = default;
    IpcConnection& operator=(IpcConnection&&) noexcept = default;

    // Writes one message as one frame and flushes. Bytes left by an earlier
    // failed or abandoned send go out first.
    Task<vex::Status> send(const Data& message);
    // The next message; none when the frame is not UTF-8 or not the JSON of
    // a `Data` (the connection stays usable); end of stream is the error
    // "reset by the peer".
    Task<vex::Result<std::optional<Data>>> receive();
    // As `receive`, or the time-out error when `timeout_ms` passes first;
    // bytes already read stay buffered for the next receive.
    Task<vex::Result<std::optional<Data>>> receive_timeout(std::uint64_t timeout_ms);

    // Frame level, under the message level above.
    Task<vex::Status> send_frame(std::span<const std::uint8_t> payload);
    // The next whole frame, or an error ("reset by the peer" at the end).
    Task<vex::Result<bytes_codec::BytesMut>> receive_frame();

    UnixSocket& socket() { return stream_.get(); }

private:
    // The framing is the network transports' own.
    tcp::AsioByteStream<UnixSocket> stream_;
    tcp::FramedRead read_;
    tcp::FramedWrite write_;
};

// Connects to the IPC socket of `postfix` (config::ipc_path) within the time
// limit. Fails at once when nothing listens there.
Task<vex::Result<IpcConnection>> ipc_connect(std::uint64_t timeout_ms, std::string_view postfix);
// The same for an explicit socket path.
Task<vex::Result<IpcConnection>> ipc_connect_path(std::uint64_t timeout_ms, std::string path);

// The deadline `timeout_ms` from now; none when the clock cannot hold it.
using vex::deadline_after;

}  // namespace ipc
