// HTTP CONNECT through a proxy: the request, and the proxy's answer read
// within a bound before the tunnel is handed on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "net/proxy.h"

namespace proxy {

// A read buffer of kCapacity bytes over another stream; `leftover` bytes are
// read first. Writes go straight through: the framed writer above already
// collects whole frames.
class BufferedStream final : public ByteStream {
public:
    static constexpr std::size_t kCapacity = 8192;
    BufferedStream(std::unique_ptr<ByteStream> inner, std::vector<std::uint8_t> leftover = {});

    asio::awaitable<vex::Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override;
    asio::awaitable<vex::Result<std::size_t>> write_some(std::span<const std::uint8_t> buf) override;
    asio::awaitable<vex::Status> shutdown() override;

    // Bytes waiting in the read buffer.
    std::size_t buffered() const { return read_buf_.size() - read_pos_; }

private:
    std::unique_ptr<ByteStream> inner_;
    std::vector<std::uint8_t> read_buf_;
    std::size_t read_pos_ = 0;
};

std::string build_connect_request(const Proxy& proxy, std::string_view host, std::uint16_t port);

// Limits of the proxy's answer to CONNECT.
inline constexpr std::size_t kMaxResponseHeaderLength = 4096;
inline constexpr std::size_t kMaxResponseHeaders = 16;

// The CONNECT request and the check of the answer; the result is the stream
// behind 8192-byte buffers, bytes after the answer waiting to be read.
asio::awaitable<ProxyResult<std::unique_ptr<ByteStream>>> http_tunnel(
    std::unique_ptr<ByteStream> stream, const Proxy& proxy, const ProxyTarget& target);

}  // namespace proxy
