/*
 * Opens a tunnel through an HTTP proxy. build_connect_request forms a CONNECT request, adding a
 * Basic Proxy-Authorization header when the proxy has credentials. http_tunnel writes that
 * request, reads the answer until the blank line that ends its head, and parses the head. Only
 * status 200 yields a stream, and any bytes the proxy sent past the head go to a BufferedStream,
 * which serves them before reading from the wrapped stream again. BufferedStream also batches
 * small reads into chunks of kCapacity bytes.
 */
#include "net/http_connect.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>
#include <sodium.h>

#include "base/utf8.h"
#include "net/proxy_detail.h"

namespace proxy {

using detail::Fail;
using detail::is_alpha;
using detail::is_digit;
using detail::target_fail;

std::string build_connect_request(const Proxy& proxy, std::string_view host, std::uint16_t port) {
    std::string req = fmt::format("CONNECT {}:{} HTTP/1.1\r\nHost: {}:{}\r\n", host, port, host, port);
    if (const auto& auth = proxy.auth()) {
        std::string plain = auth->user_name + ":" + auth->password;
        std::string b64(sodium_base64_ENCODED_LEN(plain.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
        sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(plain.data()),
                          plain.size(), sodium_base64_VARIANT_ORIGINAL);
        // The encoded length counts a terminating NUL, which strlen trims so it does not end up
        // inside the header.
        b64.resize(std::strlen(b64.c_str()));
        req += "Proxy-Authorization: Basic " + b64 + "\r\n";
    }
    req += "\r\n";
    return req;
}

// ---------------------------------------------------------------------------
// Read buffer

BufferedStream::BufferedStream(std::unique_ptr<ByteStream> inner, std::vector<std::uint8_t> leftover)
    : inner_(std::move(inner)), read_buf_(std::move(leftover)) {}

// Reads are served from read_buf_ between read_pos_ and its end, and the inner stream is called
// only once that is used up. An inner read of 0 bytes or an error leaves the buffer empty and
// passes straight through.
asio::awaitable<vex::Result<std::size_t>> BufferedStream::read_some(std::span<std::uint8_t> buf) {
    if (buf.empty()) co_return 0;
    if (read_pos_ >= read_buf_.size()) {
        read_buf_.clear();
        read_pos_ = 0;
        // A large read skips the buffer, as a buffered reader does.
        if (buf.size() >= kCapacity) co_return co_await inner_->read_some(buf);
        read_buf_.resize(kCapacity);
        auto n = co_await inner_->read_some(read_buf_);
        if (!n) {
            read_buf_.clear();
            co_return n;
        }
        // Shrinks the buffer to the bytes actually read, so read_pos_ never runs into unfilled
        // space.
        read_buf_.resize(*n);
        if (*n == 0) co_return 0;
    }
    std::size_t n = std::min(buf.size(), read_buf_.size() - read_pos_);
    std::memcpy(buf.data(), read_buf_.data() + read_pos_, n);
    read_pos_ += n;
    co_return n;
}

asio::awaitable<vex::Result<std::size_t>> BufferedStream::write_some(std::span<const std::uint8_t> buf) {
    co_return co_await inner_->write_some(buf);
}

asio::awaitable<vex::Status> BufferedStream::shutdown() { co_return co_await inner_->shutdown(); }

// ---------------------------------------------------------------------------
// HTTP tunnel

namespace {

bool is_tchar(unsigned char c) {
    return is_alpha(static_cast<char>(c)) || is_digit(static_cast<char>(c)) ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}
bool is_value_char(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7F); }

struct ResponseHead {
    std::optional<std::uint16_t> code;
};

// An HTTP/1.x response head (ending in an empty line) with at most
// kMaxResponseHeaders fields.
ProxyResult<ResponseHead> parse_response_head(std::string_view s) {
    auto bad = [](HttpParseKind k) { return Fail(ProxyConnectError::HttpParseError{k}); };
    std::size_t i = 0;
    // Empty lines before the status line are skipped.
    while (true) {
        if (s.substr(i, 2) == "\r\n") i += 2;
        else if (s.substr(i, 1) == "\n") i += 1;
        else break;
    }
    // A head holding only empty lines gives no status code, which http_tunnel reports as
    // NoHttpCode.
    if (i >= s.size()) return ResponseHead{};
    // Ends a line at i: "\r\n" or "\n".
    auto newline = [&](std::size_t& k) -> bool {
        if (s.substr(k, 2) == "\r\n") { k += 2; return true; }
        if (s.substr(k, 1) == "\n") { k += 1; return true; }
        return false;
    };
    // Only HTTP/1.0 and HTTP/1.1 are accepted, and i then skips the eight version characters.
    if (s.substr(i, 7) != "HTTP/1." || i + 7 >= s.size() || (s[i + 7] != '0' && s[i + 7] != '1'))
        return bad(HttpParseKind::Version);
    i += 8;
    if (i >= s.size() || s[i] != ' ') return bad(HttpParseKind::Status);
    ++i;
    if (i + 3 > s.size() || !is_digit(s[i]) || !is_digit(s[i + 1]) || !is_digit(s[i + 2]))
        return bad(HttpParseKind::Status);
    ResponseHead head;
    // The code is built from three ASCII digits, e.g. "407" gives 4*100 + 0*10 + 7 = 407.
    head.code = static_cast<std::uint16_t>((s[i] - '0') * 100 + (s[i + 1] - '0') * 10 + (s[i + 2] - '0'));
    i += 3;
    // The reason phrase is optional: the code is followed either by a line end or by a space and
    // printable text.
    if (!newline(i)) {
        if (s[i] != ' ') return bad(HttpParseKind::Status);
        ++i;
        while (i < s.size() && s[i] != '\r' && s[i] != '\n') {
            if (!is_value_char(static_cast<unsigned char>(s[i]))) return bad(HttpParseKind::Status);
            ++i;
        }
        if (!newline(i)) return bad(HttpParseKind::NewLine);
    }
    std::size_t fields = 0;
    while (true) {
        if (newline(i)) return head;
        // This is a carriage return that is not followed by a line feed.
        if (i < s.size() && s[i] == '\r') return bad(HttpParseKind::NewLine);
        std::size_t name_start = i;
        while (i < s.size() && is_tchar(static_cast<unsigned char>(s[i]))) ++i;
        if (i == name_start || i >= s.size() || s[i] != ':') return bad(HttpParseKind::HeaderName);
        ++i;
        // A field is counted once its name and colon are accepted, so kMaxResponseHeaders fields
        // pass and one more fails.
        if (++fields > kMaxResponseHeaders) return bad(HttpParseKind::TooManyHeaders);
        while (i < s.size() && s[i] != '\r' && s[i] != '\n') {
            if (!is_value_char(static_cast<unsigned char>(s[i]))) return bad(HttpParseKind::HeaderValue);
            ++i;
        }
        if (!newline(i)) return bad(HttpParseKind::NewLine);
    }
}

bool valid_utf8(std::string_view s) { return vex::utf8::is_valid(s); }

}  // namespace

asio::awaitable<ProxyResult<std::unique_ptr<ByteStream>>> http_tunnel(
    std::unique_ptr<ByteStream> stream, const Proxy& proxy, const ProxyTarget& target) {
    auto io_fail = [](vex::Error e) { return Fail(ProxyConnectError::IoError{std::move(e)}); };
    auto [host, port] = target_host_port(target);
    // Targets come through parse_target; a host made elsewhere is checked
    // here too, so no header can be smuggled into the request.
    for (unsigned char c : host)
        if (c <= 0x20 || c == 0x7F) co_return target_fail("invalid address format");
    std::string request = build_connect_request(proxy, host, port);
    if (auto w = co_await write_all(*stream, std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size())); !w)
        co_return io_fail(w.error());

    // The answer is read in bounded pieces: it may not pass
    // kMaxResponseHeaderLength bytes, however the proxy splits its lines.
    std::vector<std::uint8_t> answer;
    std::array<std::uint8_t, 1024> chunk{};
    std::size_t scanned = 0;
    std::size_t checked_utf8 = 0;
    while (true) {
        auto n = co_await stream->read_some(chunk);
        if (!n) co_return io_fail(n.error());
        if (*n == 0) co_return Fail(ProxyConnectError::EndOfFile{});
        answer.insert(answer.end(), chunk.begin(), chunk.begin() + *n);
        std::string_view text(reinterpret_cast<const char*>(answer.data()), answer.size());
        // The search restarts three bytes before the previous end, so a terminator split across
        // reads is still found. For example, after 10 bytes ending in "\r\n\r", it starts at 7.
        std::size_t end = text.find("\r\n\r\n", scanned >= 3 ? scanned - 3 : 0);
        std::size_t head_len = end == std::string_view::npos ? answer.size() : end + 4;
        // Complete lines must be UTF-8.
        std::size_t lines_end = text.substr(0, head_len).rfind('\n');
        // The prefix up to the last complete line is validated only when new complete lines have
        // arrived since the last check. A multi-byte character cut off by a read is therefore not
        // refused.
        if (lines_end != std::string_view::npos && lines_end + 1 > checked_utf8) {
            if (!valid_utf8(text.substr(0, lines_end + 1)))
                co_return io_fail(vex::Error(vex::ErrorKind::InvalidData, "stream did not contain valid UTF-8"));
            checked_utf8 = lines_end + 1;
        }
        // This runs before the terminator is found, so a proxy that never ends its head is cut off
        // once it has sent more than the limit.
        if (head_len > kMaxResponseHeaderLength)
            co_return Fail(ProxyConnectError::MaximumResponseHeaderLengthExceeded{head_len});
        if (end == std::string_view::npos) {
            scanned = answer.size();
            continue;
        }
        auto head = parse_response_head(text.substr(0, head_len));
        if (!head) co_return std::unexpected(head.error());
        if (!head->code) co_return Fail(ProxyConnectError::NoHttpCode{});
        if (*head->code != 200) co_return Fail(ProxyConnectError::HttpCode200{*head->code});
        // Bytes after the head already belong to the tunnelled stream and must reach its reader.
        std::vector<std::uint8_t> leftover(answer.begin() + head_len, answer.end());
        co_return std::make_unique<BufferedStream>(std::move(stream), std::move(leftover));
    }
}

}  // namespace proxy
