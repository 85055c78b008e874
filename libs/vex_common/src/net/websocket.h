// Websocket transport to a rendezvous server: one payload per websocket
// message, over plain TCP or one of the two TLS kinds, with the TLS fallback
// chain and the per-domain memory of what worked. Log target
// "vex_common::websocket".
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.h"
#include "net/frame_cipher.h"
#include "net/tls.h"

namespace websocket {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;
using Endpoint = asio::ip::tcp::endpoint;

inline constexpr std::string_view kLogTarget = "vex_common::websocket";

// The most read before a connection is a websocket: the head of the answer
// to the upgrade request and any body it has. A longer answer fails the
// attempt like any failed handshake, with http::error::body_limit.
inline constexpr std::size_t kMaxUpgradeAnswer = 16 * 1024;

// An open websocket client stream (plain or TLS) with its pending operations.
struct Connection;

class WsTransport {
public:
    WsTransport(std::shared_ptr<Connection> conn, Endpoint local_addr, std::uint64_t send_timeout);
    WsTransport(WsTransport&&) noexcept;
    WsTransport& operator=(WsTransport&&) noexcept;
    // Closes the connection; operations still in flight end with it.
    ~WsTransport();

    // Seals when a cipher is set, then send_raw.
    asio::awaitable<vex::Status> send(Bytes payload);
    // One binary message, within send_timeout when that is above 0. A send
    // that runs out of time leaves a partial message behind, so the
    // connection is closed with it.
    asio::awaitable<vex::Status> send_raw(Bytes bytes);
    // Next payload of a binary or text message; nullopt at a close message or
    // the end of the stream, and on every call after an error.
    asio::awaitable<vex::Result<std::optional<Bytes>>> receive();
    // As receive, limited to `limit`: when it runs out the result is
    // "deadline has elapsed" and the message being read stays in flight, so
    // the next receive continues it and nothing is lost.
    asio::awaitable<vex::Result<std::optional<Bytes>>> receive_for(std::chrono::milliseconds limit);

    const Endpoint& local_addr() const { return local_addr_; }
    tls::TlsType tls_type() const;
    // A message above `max` bytes is refused from its frame header on, never
    // buffered: the receive fails with "Too big packet" and the stream is over.
    void set_max_payload(std::uint64_t max);

    std::optional<tcp::FrameCipher> cipher;
    // Milliseconds a send may take; 0 means no limit.
    std::uint64_t send_timeout = 0;

private:
    asio::awaitable<vex::Result<std::optional<Bytes>>> receive_until(
        std::optional<std::chrono::steady_clock::time_point> deadline);

    std::shared_ptr<Connection> conn_;
    Endpoint local_addr_;
};

// Opens a websocket to a "ws://" or "wss://" URL: the TLS kind and the
// certificate flag come from the caches, failed attempts fall back as the
// chain rules say, and each attempt has `timeout_ms` of its own.
asio::awaitable<vex::Result<WsTransport>> connect(std::string url, std::uint64_t timeout_ms);

// One attempt (and the attempts that follow from its failure).
asio::awaitable<vex::Result<std::shared_ptr<Connection>>> connect_inner(
    const std::string& url, std::uint64_t timeout_ms, tls::TlsType tls_type,
    std::optional<bool> accept_invalid, std::optional<bool> first_accept_invalid,
    bool tls_type_cached);

}  // namespace websocket
