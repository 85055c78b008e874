/*
 * Runs the client side of a SOCKS5 connect over a stream already connected to the proxy. It offers
 * no-auth, plus user name and password when credentials are given, and runs the password
 * sub-negotiation if the proxy picks that method. It then sends CONNECT for an IP or domain target
 * and reads the whole reply, bound address included, so the next byte on the stream is the
 * target's. Each step sends with proxy::write_all and reads fixed-size answers with read_exact.
 * Any short read, mismatch or refusal ends the handshake with an error.
 */
#include "net/socks5.h"


#include <array>
#include <vector>

namespace socks5 {

namespace {

using tcp::ByteStream;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kVersion = 5;
constexpr std::uint8_t kNoAuth = 0;
constexpr std::uint8_t kUserPass = 2;
// Method byte a proxy answers with when it accepts none of the offered methods.
constexpr std::uint8_t kNoAcceptable = 0xFF;

vex::Error protocol_error(std::string text) {
    return vex::Error(vex::ErrorKind::InvalidData, "SOCKS5 " + std::move(text));
}

// Calls read_some until `buf` is full, since one read may return fewer bytes than asked. A
// zero-byte read means the proxy closed the connection, which is reported as UnexpectedEof rather
// than as a short answer.
boost::asio::awaitable<vex::Status> read_exact(ByteStream& s, std::span<std::uint8_t> buf) {
    std::size_t got = 0;
    while (got < buf.size()) {
        auto n = co_await s.read_some(buf.subspan(got));
        if (!n) co_return std::unexpected(n.error());
        if (*n == 0)
            co_return vex::fail(vex::ErrorKind::UnexpectedEof,
                                "SOCKS5 proxy closed the connection during the handshake");
        got += *n;
    }
    co_return vex::Status{};
}

boost::asio::awaitable<vex::Status> send(ByteStream& s, const Bytes& bytes) {
    co_return co_await proxy::write_all(s, bytes);
}

void append(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

}  // namespace

// Maps the REP byte of the CONNECT reply. Code 0 is success and never reaches here; codes above 8
// fall to the default text.
std::string_view reply_text(std::uint8_t code) {
    switch (code) {
        case 1: return "general SOCKS server failure";
        case 2: return "connection not allowed by ruleset";
        case 3: return "network unreachable";
        case 4: return "host unreachable";
        case 5: return "connection refused";
        case 6: return "TTL expired";
        case 7: return "command not supported";
        case 8: return "address type not supported";
        default: return "unknown reply code";
    }
}

boost::asio::awaitable<vex::Status> handshake(ByteStream& s, const proxy::ProxyTarget& target,
                                              const std::optional<proxy::ProxyAuth>& auth) {
    // Cutting a credential to 255 bytes would send another user's name or a
    // wrong password; refuse instead.
    if (auth && auth->user_name.size() > 255)
        co_return vex::fail(vex::ErrorKind::InvalidInput, "SOCKS5 user name longer than 255 bytes");
    if (auth && auth->password.size() > 255)
        co_return vex::fail(vex::ErrorKind::InvalidInput, "SOCKS5 password longer than 255 bytes");

    // The CONNECT request starts here with its version byte. The domain length is checked before
    // the greeting, so an over-long host fails before any byte goes to the proxy.
    Bytes request;
    request.push_back(kVersion);
    if (const auto* d = std::get_if<proxy::TargetDomain>(&target)) {
        if (d->host.size() > 255)
            co_return vex::fail(vex::ErrorKind::InvalidInput, "SOCKS5 domain longer than 255 bytes");
    }

    // The greeting is version, method count and methods: with credentials 05 02 00 02, offering
    // both no-auth and password; without them 05 01 00.
    Bytes greeting = auth ? Bytes{kVersion, 2, kNoAuth, kUserPass} : Bytes{kVersion, 1, kNoAuth};
    if (auto w = co_await send(s, greeting); !w) co_return w;
    std::array<std::uint8_t, 2> choice{};
    if (auto r = co_await read_exact(s, choice); !r) co_return r;
    if (choice[0] != kVersion) co_return std::unexpected(protocol_error("proxy answered with an invalid version"));
    if (choice[1] == kNoAcceptable)
        co_return std::unexpected(protocol_error("proxy accepts none of the offered authentication methods"));
    // Sub-negotiation, version 1, is ULEN, user name, PLEN, password. User "ab" with password
    // "xyz" gives 01 02 'a' 'b' 03 'x' 'y' 'z'. The lengths fit a byte because of the checks at
    // the top.
    if (choice[1] == kUserPass && auth) {
        Bytes sub{1, static_cast<std::uint8_t>(auth->user_name.size())};
        append(sub, auth->user_name);
        sub.push_back(static_cast<std::uint8_t>(auth->password.size()));
        append(sub, auth->password);
        if (auto w = co_await send(s, sub); !w) co_return w;
        std::array<std::uint8_t, 2> status{};
        if (auto r = co_await read_exact(s, status); !r) co_return r;
        if (status[0] != 1) co_return std::unexpected(protocol_error("proxy answered the authentication with an invalid version"));
        if (status[1] != 0)
            co_return vex::fail(vex::ErrorKind::PermissionDenied, "SOCKS5 password authentication failed");
    } else if (choice[1] != kNoAuth) {
        co_return std::unexpected(protocol_error("proxy chose an authentication method that was not offered"));
    }

    // CMD 1 (CONNECT) and the reserved zero byte follow the version byte.
    request.insert(request.end(), {1, 0});
    std::uint16_t port = 0;
    // ATYP 1 with 4 bytes for IPv4, ATYP 4 with 16 bytes for IPv6, ATYP 3 with a length byte and
    // the name for a domain.
    if (const auto* ip = std::get_if<proxy::TargetIp>(&target)) {
        auto a = ip->addr.address();
        if (a.is_v4()) {
            request.push_back(1);
            auto b = a.to_v4().to_bytes();
            request.insert(request.end(), b.begin(), b.end());
        } else {
            request.push_back(4);
            auto b = a.to_v6().to_bytes();
            request.insert(request.end(), b.begin(), b.end());
        }
        port = ip->addr.port();
    } else {
        const auto& d = std::get<proxy::TargetDomain>(target);
        request.push_back(3);
        request.push_back(static_cast<std::uint8_t>(d.host.size()));
        append(request, d.host);
        port = d.port;
    }
    // Port in network order: 443 (0x01BB) goes out as 01 BB.
    request.push_back(static_cast<std::uint8_t>(port >> 8));
    request.push_back(static_cast<std::uint8_t>(port & 0xFF));
    if (auto w = co_await send(s, request); !w) co_return w;

    // The reply head is VER, REP, RSV, ATYP. The length of the bound address that follows depends
    // on ATYP, so the reply is read in two steps.
    std::array<std::uint8_t, 4> head{};
    if (auto r = co_await read_exact(s, head); !r) co_return r;
    if (head[0] != kVersion) co_return std::unexpected(protocol_error("proxy answered with an invalid version"));
    if (head[1] != 0)
        co_return vex::fail(vex::ErrorKind::Other, "SOCKS5 proxy refused: " + std::string(reply_text(head[1])));
    if (head[2] != 0) co_return std::unexpected(protocol_error("proxy answered with a non-zero reserved byte"));
    std::size_t rest = 0;
    // `rest` counts the address bytes plus the 2-byte port still to come: 6 for IPv4, 18 for IPv6,
    // and the length plus 2 for a domain (a 9-byte name gives 11 after its length byte).
    switch (head[3]) {
        case 1: rest = 4 + 2; break;
        case 4: rest = 16 + 2; break;
        case 3: {
            std::array<std::uint8_t, 1> len{};
            if (auto r = co_await read_exact(s, len); !r) co_return r;
            rest = len[0] + 2u;
            break;
        }
        default: co_return std::unexpected(protocol_error("proxy answered with an unknown address type"));
    }
    // The bound address and port are read and dropped, so they never show up as target data.
    Bytes bound(rest);
    if (auto r = co_await read_exact(s, bound); !r) co_return r;
    co_return vex::Status{};
}

}  // namespace socks5
