/*
 * Tests the socket client's address helpers and its connection setup. The pure text functions are
 * checked against tables first: IPv4 and IPv6 recognition, splitting a host from its port, adding
 * a default port, shifting a port and the websocket URL rule. The WithOptions fixture resets the
 * option maps before and after each test and writes settings into the override map, so each test
 * starts with no options and sets only the ones it needs. The connection tests start ScriptedPeer
 * servers on loopback, drive coroutines with run and check what the peers received.
 */
#include "net/socket_client.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "config/option_maps.h"
#include "proxy_peers/peers.h"
#include "support/frames.h"
#include "support/temp_dir.h"
#include "tls_fixtures.h"

namespace {

namespace asio = boost::asio;
using namespace socket_client;
using proxy_peers::run;
using proxy_peers::ScriptedPeer;

// The lengths of both pattern texts are pinned, so any edit to either pattern fails here first;
// per the table, "::1" in any form and a bracketed IPv6 address without a port are rejected.
TEST(ServerAddress, PatternsAreTheDocumentedOnes) {
    EXPECT_EQ(IPV6_PATTERN.size(), 99u);
    EXPECT_EQ(IPV4_PATTERN.size(), 175u);
    struct Case {
        const char* text;
        bool v4, v6;
    };
    const Case cases[] = {
        {"10.0.0.5", true, false},      {"10.0.0.5:21116", true, false},
        {"256.0.0.1", false, false},    {"1.2.3", false, false},
        {"fe80::1", false, true},       {"[fe80::1]:21116", false, true},
        {"::1", false, false},          {"[::1]:21116", false, false},
        {"[fe80::1]", false, false},    {"host:21116", false, false},
        {"10.0.0.5:", false, false},    {"FE80::A:1", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(is_ipv4_text(c.text), c.v4);
        EXPECT_EQ(is_ipv6_text(c.text), c.v6);
    }
}

TEST(ServerAddress, SplitDefaultPortAndShift) {
    struct Case {
        const char* text;
        // nullopt where the text must not split: a port of 0, a negative or non-numeric port, or
        // more than one colon outside brackets.
        std::optional<std::pair<std::string, std::int32_t>> split;
        // A text without a port gets ":21116" appended, and "a:b:c" is also wrapped in brackets,
        // but "x:y:z" and "::1" are left as they are.
        const char* with_default;
        const char* shifted;  // shift_port(text, -1)
    };
    using P = std::pair<std::string, std::int32_t>;
    // shift_port rewrites the port only when the text splits; "h:+21116" shifted by -1 becomes
    // "h:21115" and loses its plus sign, while "h:0" stays as it is.
    const Case cases[] = {
        {"h", std::nullopt, "h:21116", "h"},
        {"h:21116", P{"h", 21116}, "h:21116", "h:21115"},
        {"h:+21116", P{"h", 21116}, "h:+21116", "h:21115"},
        {"h:1", P{"h", 1}, "h:1", "h:0"},
        {"h:99999", P{"h", 99999}, "h:99999", "h:99998"},
        {"h:0", std::nullopt, "h:0", "h:0"},
        {"h:-5", std::nullopt, "h:-5", "h:-5"},
        {"h:x", std::nullopt, "h:x", "h:x"},
        {"x:y:z", std::nullopt, "x:y:z", "x:y:z"},
        {"a:b:c", std::nullopt, "[a:b:c]:21116", "a:b:c"},
        {":21116", P{"", 21116}, ":21116", ":21115"},
        {"10.0.0.5:80", P{"10.0.0.5", 80}, "10.0.0.5:80", "10.0.0.5:79"},
        {"[fe80::1]:21116", P{"[fe80::1]", 21116}, "[fe80::1]:21116", "[fe80::1]:21115"},
        {"fe80::1", std::nullopt, "[fe80::1]:21116", "fe80::1"},
        {"::1", std::nullopt, "::1", "::1"},
        {"[::1]:21116", std::nullopt, "[::1]:21116", "[::1]:21116"},
        {"", std::nullopt, ":21116", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(split_host_port(c.text), c.split);
        EXPECT_EQ(with_default_port(c.text), c.with_default);
        EXPECT_EQ(shift_port(c.text, -1), c.shifted);
    }
    // The shift is done in 32-bit signed arithmetic and wraps, so 2147483647 + 1 becomes
    // -2147483648.
    EXPECT_EQ(shift_port("h:2147483647", 1), "h:-2147483648");
}

// Option layer set for one test through the override map.
class WithOptions : public ::testing::Test {
protected:
    // Resetting both before and after the test keeps options set by one test out of the next.
    void SetUp() override { config::reset_option_maps_for_test(); }
    void TearDown() override { config::reset_option_maps_for_test(); }
    void set(const std::string& key, const std::string& value) {
        (*config::OVERRIDE_OPTIONS().write())[key] = value;
    }
    // home_ is declared before home_env_, so the directory exists before HOME is pointed at it and
    // outlives the variable setting.
    testing_support::TempDir home_;
    testing_support::ScopedEnv home_env_{"HOME", home_.str()};
};

using WebsocketRule = WithOptions;

// With the option set to "Y", an IP literal at a port below the reference of 21116 maps to
// reference + 2, and any other port p maps to p + 2. A domain at 21116 or 21115 maps to /ws/id,
// and one at 21117 maps to /ws/relay. Texts with no port, a bad port, "::1" or an existing ws/wss
// URL come back unchanged.
TEST_F(WebsocketRule, AddressTable) {
    struct Case {
        const char* text;
        const char* url;
    };
    const Case rendezvous_default[] = {
        {"10.0.0.5:21116", "ws://10.0.0.5:21118"},
        {"10.0.0.5:21115", "ws://10.0.0.5:21118"},
        {"10.0.0.5:21117", "ws://10.0.0.5:21119"},
        {"[fe80::1]:21116", "ws://[fe80::1]:21118"},
        {"rs.test:21116", "ws://rs.test/ws/id"},
        {"rs.test:21115", "ws://rs.test/ws/id"},
        {"rs.test:21117", "ws://rs.test/ws/relay"},
        {"rs.test", "rs.test"},
        {"fe80::1", "fe80::1"},
        {"[::1]:21116", "[::1]:21116"},
        {"rs.test:0", "rs.test:0"},
        {"rs.test:abc", "rs.test:abc"},
        {"", ""},
        {"ws://x:1/p", "ws://x:1/p"},
        {"wss://x/p", "wss://x/p"},
    };
    set("allow-websocket", "Y");
    for (const auto& c : rendezvous_default) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(to_websocket_url(c.text), c.url);
    }
    set("api-server", "https://api.test");
    // An https api-server turns domain URLs into wss, but IP literals stay ws.
    EXPECT_EQ(to_websocket_url("rs.test:21116"), "wss://rs.test/ws/id");
    EXPECT_EQ(to_websocket_url("rs.test:21117"), "wss://rs.test/ws/relay");
    EXPECT_EQ(to_websocket_url("10.0.0.5:21116"), "ws://10.0.0.5:21118");
    set("api-server", "http://api.test");
    EXPECT_EQ(to_websocket_url("rs.test:21116"), "ws://rs.test/ws/id");

    // The reference port follows the configured rendezvous server.
    set("custom-rendezvous-server", "rs.test:3000");
    EXPECT_EQ(to_websocket_url("10.0.0.5:3000"), "ws://10.0.0.5:3002");
    EXPECT_EQ(to_websocket_url("10.0.0.5:2999"), "ws://10.0.0.5:3002");
    EXPECT_EQ(to_websocket_url("10.0.0.5:21116"), "ws://10.0.0.5:21118");
    // With the reference at 3000, port 21116 is above it, so this domain now maps to /ws/relay.
    EXPECT_EQ(to_websocket_url("rs.test:21116"), "ws://rs.test/ws/relay");

    // Ports near the top of the signed range wrap as shift_port does.
    EXPECT_EQ(to_websocket_url("10.0.0.5:2147483647"), "ws://10.0.0.5:-2147483647");
    set("custom-rendezvous-server", "rs.test:2147483647");
    // 2147483646 is below the reference 2147483647, so it maps to the reference + 2, which wraps
    // to -2147483647.
    EXPECT_EQ(to_websocket_url("10.0.0.5:2147483646"), "ws://10.0.0.5:-2147483647");
    EXPECT_EQ(to_websocket_url("10.0.0.5:2147483647"), "ws://10.0.0.5:-2147483647");

    // Only the exact value "Y" turns the rule on; lowercase, "N", empty and "YES" all leave
    // addresses as they are.
    for (const char* off : {"y", "N", "", "YES"}) {
        set("allow-websocket", off);
        EXPECT_EQ(to_websocket_url("10.0.0.5:21116"), "10.0.0.5:21116") << off;
        EXPECT_EQ(to_websocket_url("rs.test:21116"), "rs.test:21116") << off;
    }
}

using ConnectSetup = WithOptions;

// Sends one frame over the framed TCP transport and returns the answer.
asio::awaitable<std::string> echo(stream::Transport& t) {
    // std::get throws if the transport is not TCP, so callers pass only TCP transports.
    auto& tcp_t = std::get<tcp::TcpTransport>(t.inner);
    std::string payload = "hello";
    auto sent = co_await tcp_t.send(tcp::Bytes(payload.begin(), payload.end()));
    if (!sent) co_return "send error: " + sent.error().message;
    auto got = co_await tcp_t.receive();
    // got holds an optional frame, and both an error and an empty optional count as no reply.
    if (!got || !*got) co_return "no reply";
    co_return std::string((*got)->begin(), (*got)->end());
}

TEST_F(ConnectSetup, DirectAndThroughTheConfiguredProxy) {
    ScriptedPeer server(proxy_peers::serve_frames);
    std::string target = "127.0.0.1:" + std::to_string(server.port());
    auto connect_and_echo = [&](std::optional<tcp::Endpoint> local) -> asio::awaitable<std::string> {
        auto t = co_await connect_transport(target, local, 5000);
        if (!t) co_return "error: " + t.error().message;
        if (!t->is_tcp()) co_return "not tcp";
        co_return co_await echo(*t);
    };
    // No proxy option is set yet, so this goes direct, and the frame server answers "hello" with
    // "ack:hello".
    EXPECT_EQ(run(connect_and_echo(std::nullopt)), "ack:hello");

    // An HTTP proxy whose settings carry a user name but no password: no
    // credentials are sent.
    std::string request;
    // request is written by the peer's callback and read by the test, so both sides take m.
    std::mutex m;
    ScriptedPeer http_proxy([&](int fd) {
        auto head = proxy_peers::read_head(fd);
        {
            std::lock_guard lock(m);
            request = head;
        }
        // Pass the bytes on to the frame server by answering as it would.
        proxy_peers::write_all(fd, "HTTP/1.1 200 OK\r\n\r\n");
        proxy_peers::serve_frames(fd);
    });
    set("proxy-url", "http://127.0.0.1:" + std::to_string(http_proxy.port()));
    set("proxy-username", "alice");
    set("proxy-password", "");
    EXPECT_EQ(run(connect_and_echo(std::nullopt)), "ack:hello");
    {
        std::lock_guard lock(m);
        // The exact match shows that no credential header was sent for a user name with an empty
        // password.
        EXPECT_EQ(request, "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
    }
    // The transport's local address is the local end of the proxy connection.
    tcp::Endpoint local(asio::ip::make_address("127.0.0.1"), proxy_peers::free_port());
    auto local_of = [&]() -> asio::awaitable<vex::Result<tcp::Endpoint>> {
        auto t = co_await connect_transport(target, local, 5000);
        if (!t) co_return std::unexpected(t.error());
        co_return t->local_addr();
    };
    auto got = run(local_of());
    ASSERT_TRUE(got) << got.error().message;
    // The proxy settings are still in place, so this local endpoint is the proxy connection's end.
    EXPECT_EQ(*got, local);

    // A proxy URL that cannot be read fails the connection.
    set("proxy-url", "socks4://127.0.0.1:1");
    // A socks4 scheme is refused, and the error text names the scheme.
    EXPECT_EQ(run(connect_and_echo(std::nullopt)), "error: The url is error: socks4");
}

TEST_F(ConnectSetup, RealSocks5ProxyFromTheSettings) {
    if (!proxy_peers::have_program("microsocks")) GTEST_SKIP() << "microsocks not installed";
    ScriptedPeer server(proxy_peers::serve_frames);
    proxy_peers::Microsocks socks("alice", "s3cret");
    ASSERT_TRUE(socks.ready());
    set("proxy-url", "127.0.0.1:" + std::to_string(socks.port));
    set("proxy-username", "alice");
    set("proxy-password", "s3cret");
    auto body = [&]() -> asio::awaitable<std::string> {
        auto t = co_await connect_server("127.0.0.1:" + std::to_string(server.port()), 5000);
        if (!t) co_return "error: " + t.error().message;
        co_return co_await echo(*t);
    };
    EXPECT_EQ(run(body()), "ack:hello");
}

TEST_F(ConnectSetup, WebsocketUrlsGoDirectlyAndIgnoreTheProxy) {
    std::atomic<int> proxied{0};
    // Counts every connection that reaches the proxy; the test requires zero at the end.
    ScriptedPeer proxy_peer([&](int) { ++proxied; });
    set("proxy-url", "http://127.0.0.1:" + std::to_string(proxy_peer.port()));
    std::string first_line;
    std::mutex m;
    ScriptedPeer ws_peer([&](int fd) {
        auto head = proxy_peers::read_head(fd);
        std::lock_guard lock(m);
        first_line = head.substr(0, head.find("\r\n"));
    });
    auto body = [&](std::string server) -> asio::awaitable<std::string> {
        auto t = co_await connect_server(server, 2000);
        // ws_peer reads the request head and never answers, so each attempt fails; only the
        // request line it saw is checked.
        if (!t) co_return "error";
        co_return t->is_tcp() ? "tcp" : "ws";
    };
    // "allow-websocket" is off, yet a ws:// text still opens a websocket.
    EXPECT_EQ(run(body("ws://127.0.0.1:" + std::to_string(ws_peer.port()) + "/ws/id")), "error");
    {
        std::lock_guard lock(m);
        EXPECT_EQ(first_line, "GET /ws/id HTTP/1.1");
    }
    // With the option on, an address literal becomes ws://host:port+2.
    set("allow-websocket", "Y");
    set("custom-rendezvous-server", "127.0.0.1:" + std::to_string(ws_peer.port() - 2));
    EXPECT_EQ(run(body("127.0.0.1:" + std::to_string(ws_peer.port() - 2))), "error");
    {
        std::lock_guard lock(m);
        EXPECT_EQ(first_line, "GET / HTTP/1.1");
    }
    // There is one accepted connection for each of the two attempts, and none reached the proxy.
    EXPECT_EQ(ws_peer.accepted(), 2);
    EXPECT_EQ(proxied.load(), 0);
}

// A rendezvous server's payload is read up to the bound on either kind of
// connection; one announced above it is refused from its header.
TEST_F(ConnectSetup, PayloadsAboveTheBoundAreRefusedOnEitherKind) {
    using Received = vex::Result<std::optional<rendezvous::RendezvousEnvelope>>;
    // Unknown varint fields: an envelope when the size is even.
    auto payload_of = [](std::size_t n) {
        std::string p(n, '\0');
        // For n = 5 the bytes are 08 00 08 00 00, because the loop stops at i = 4 when i + 1 < n
        // fails.
        for (std::size_t i = 0; i + 1 < n; i += 2) p[i] = '\x08';
        return p;
    };
    tls_test::WsServer ws_server({});
    struct Case {
        const char* name;
        std::size_t size;
        bool refused;
    } cases[] = {
        {"at the bound", kMaxServerPayload, false},
        {"just above the bound", kMaxServerPayload + 1, true},
    };
    for (const bool websocket : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(websocket ? "websocket, " : "framed TCP, ") + c.name);
            const std::string payload = payload_of(c.size);
            // The peer sends one hand-built frame and then reads until the client closes, so the
            // connection stays open while the client reads.
            ScriptedPeer tcp_peer([&](int fd) {
                proxy_peers::write_all(fd, testing_support::hand_frame(payload));
                char byte;
                while (::read(fd, &byte, 1) > 0) {
                }
            });
            auto body = [&]() -> asio::awaitable<Received> {
                // Starts as an error and is replaced by whichever branch connects.
                vex::Result<stream::Transport> t = std::unexpected(vex::Error());
                if (websocket)
                    t = co_await connect_server("ws://127.0.0.1:" + std::to_string(ws_server.port()) + "/echo", 5000);
                else
                    t = co_await connect_transport("127.0.0.1:" + std::to_string(tcp_peer.port()), std::nullopt, 5000);
                if (!t) co_return std::unexpected(t.error());
                if (websocket) {
                    // The echo server sends it back as it came.
                    auto& ws = std::get<websocket::WsTransport>(t->inner);
                    auto sent = co_await ws.send(websocket::Bytes(payload.begin(), payload.end()));
                    if (!sent) co_return std::unexpected(sent.error());
                }
                // Both kinds of transport go through the same bounded receive, so they share the
                // size check.
                co_return co_await t->receive_bounded(5000);
            };
            vlog::Capture capture;
            const auto got = run(body());
            if (c.refused) {
                ASSERT_FALSE(got);
                // One byte over kMaxServerPayload is refused with InvalidData and "Too big
                // packet".
                EXPECT_EQ(got.error().message, "Too big packet");
                EXPECT_EQ(got.error().kind, vex::ErrorKind::InvalidData);
                // The caller reports it, as it does a framed stream's.
                EXPECT_TRUE(capture.records().empty());
            } else {
                ASSERT_TRUE(got) << got.error().message;
                // At the bound, a decoded envelope must arrive, not just an empty result.
                EXPECT_TRUE(got->has_value());
            }
        }
    }
}

}  // namespace
