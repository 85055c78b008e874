/*
 * Tests the SOCKS5 client of Proxy against a scripted in-process server and, when installed,
 * against a real microsocks. serve_socks5 plays the server side of each handshake: it reads each
 * client message in protocol order, stores the bytes in a Recorded, answers from a Socks5Script,
 * and after the CONNECT reply hands the socket to a framed echo peer. connect_and_echo drives the
 * client through the proxy and one framed round trip. Each test can therefore check both the final
 * text and the exact bytes the client wrote. A failed handshake comes back as the "error: " text
 * built from the client's error message.
 */
#include "net/socks5.h"

#include <gtest/gtest.h>

#include "net/proxy.h"
#include "proxy_peers/peers.h"

namespace {

using namespace proxy;
using proxy_peers::run;
using proxy_peers::ScriptedPeer;

// A scripted SOCKS5 server: records every byte the client sends and answers
// with the scripted replies in turn (method choice, authentication status,
// CONNECT reply), each after reading the client's message.
struct Socks5Script {
    // Written right after the greeting. Its second byte picks what serve_socks5 does next: 2 leads
    // to password authentication, 0 goes straight to the CONNECT request, and any other value ends
    // the session.
    std::string method_choice;
    std::string auth_reply;  // sent only when non-empty and the method is 2
    std::string connect_reply;
};

// A step the client never reached leaves its field empty, which the tests compare against {}.
struct Recorded {
    std::vector<std::uint8_t> greeting, auth, request;
};

// Returns an empty vector when the peer closes or fails before n bytes arrive; callers treat that
// as the end of the session.
std::vector<std::uint8_t> read_n(int fd, std::size_t n) {
    std::vector<std::uint8_t> v(n);
    if (!proxy_peers::read_exact(fd, v.data(), n)) v.clear();
    return v;
}

// Reads in the order a SOCKS5 client writes: first the version, the method count and the methods;
// then the optional RFC 1929 request; then the CONNECT request. Returning early closes the
// connection from the client's point of view.
void serve_socks5(int fd, const Socks5Script& script, Recorded& rec) {
    auto head = read_n(fd, 2);
    if (head.empty()) return;
    auto methods = read_n(fd, head[1]);
    rec.greeting = head;
    rec.greeting.insert(rec.greeting.end(), methods.begin(), methods.end());
    proxy_peers::write_all(fd, script.method_choice);
    // Method 2 is username/password, read as version and user length, the user, the password
    // length and the password, in that order.
    if (script.method_choice.size() == 2 && script.method_choice[1] == 2) {
        auto v = read_n(fd, 2);
        if (v.empty()) return;
        auto user = read_n(fd, v[1]);
        auto plen = read_n(fd, 1);
        auto pass = read_n(fd, plen.empty() ? 0 : plen[0]);
        rec.auth = v;
        rec.auth.insert(rec.auth.end(), user.begin(), user.end());
        rec.auth.insert(rec.auth.end(), plen.begin(), plen.end());
        rec.auth.insert(rec.auth.end(), pass.begin(), pass.end());
        proxy_peers::write_all(fd, script.auth_reply);
        // Only a status byte of 0 lets the session go on to the CONNECT request.
        if (script.auth_reply.size() < 2 || script.auth_reply[1] != 0) return;
    } else if (script.method_choice.size() < 2 || script.method_choice[1] != 0) {
        return;
    }
    auto req = read_n(fd, 4);
    if (req.empty()) return;
    // The fourth request byte is the address type: 1 is IPv4 (4 address bytes plus a 2-byte port)
    // and 4 is IPv6 (16 plus 2). Type 3 is handled below.
    std::size_t rest = req[3] == 1 ? 6 : req[3] == 4 ? 18 : 0;
    std::vector<std::uint8_t> len;
    if (req[3] == 3) {
        len = read_n(fd, 1);
        // A name is a length byte, then the name, then the 2-byte port; "rs.test" gives 7 + 2 = 9
        // bytes after the length byte.
        rest = len[0] + 2u;
    }
    auto tail = read_n(fd, rest);
    rec.request = req;
    rec.request.insert(rec.request.end(), len.begin(), len.end());
    rec.request.insert(rec.request.end(), tail.begin(), tail.end());
    proxy_peers::write_all(fd, script.connect_reply);
    // From here the socket carries tunnelled frames, which the tests expect to be answered with
    // "ack:" in front of the payload.
    proxy_peers::serve_frames(fd);
}

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// A successful CONNECT reply with an IPv4 bound address: version, status, reserved byte, address
// type 1, four address bytes and two port bytes.
const std::string kOkReply("\x05\x00\x00\x01\x7f\x00\x00\x01\x04\x38", 10);

// Connects through the scripted proxy and sends one frame; returns the
// reply payload or the error text.
std::string connect_and_echo(const Proxy& p, const std::string& target) {
    // Keeping the whole exchange inside the coroutine turns an error at any step into text, so a
    // case fails on comparison rather than midway.
    auto body = [&]() -> asio::awaitable<std::string> {
        auto c = co_await p.connect(target, std::nullopt);
        if (!c) co_return "error: " + c.error().message;
        tcp::TcpTransport t(std::move(c->stream), c->local_addr);
        auto sent = co_await t.send(bytes("hello"));
        if (!sent) co_return "send error: " + sent.error().message;
        auto got = co_await t.receive();
        // got is empty on a transport error and holds an empty optional when no frame arrived;
        // both are reported the same way.
        if (!got || !*got) co_return "no reply";
        co_return std::string((*got)->begin(), (*got)->end());
    };
    return run(body());
}

TEST(Socks5Client, ExactBytesWithAndWithoutCredentials) {
    struct Case {
        std::string proxy_url;
        std::string target;
        Socks5Script script;
        std::vector<std::uint8_t> greeting, auth, request;
    };
    // Without credentials the greeting offers only method 0; with them it offers 0 and 2, giving
    // {5, 2, 0, 2}. The port goes out big-endian: 21116 is 0x527c, hence the closing bytes 0x52,
    // 0x7c. In the last two cases the reply has 4 header bytes plus 18 for IPv6, and 4 + 1 + 9 + 2
    // = 16 for the name proxy.lan.
    const Case cases[] = {
        {"socks5://127.0.0.1:{}", "10.0.0.5:21116", {std::string("\x05\x00", 2), "", kOkReply},
         {5, 1, 0}, {}, {5, 1, 0, 1, 10, 0, 0, 5, 0x52, 0x7c}},
        {"socks5://127.0.0.1:{}", "[::1]:80", {std::string("\x05\x00", 2), "", kOkReply},
         {5, 1, 0}, {}, {5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}},
        {"socks5://user:pw@127.0.0.1:{}", "rs.test:21116",
         {std::string("\x05\x02", 2), std::string("\x01\x00", 2), kOkReply},
         {5, 2, 0, 2}, {1, 4, 'u', 's', 'e', 'r', 2, 'p', 'w'},
         {5, 1, 0, 3, 7, 'r', 's', '.', 't', 'e', 's', 't', 0x52, 0x7c}},
        // Credentials offered, but the proxy wants none.
        {"socks5://user:pw@127.0.0.1:{}", "10.0.0.5:1", {std::string("\x05\x00", 2), "", kOkReply},
         {5, 2, 0, 2}, {}, {5, 1, 0, 1, 10, 0, 0, 5, 0, 1}},
        // Bound address IPv6 or a name: its port bytes are read too, and only
        // the tunnel's bytes follow.
        {"socks5://127.0.0.1:{}", "10.0.0.5:1",
         {std::string("\x05\x00", 2), "", std::string("\x05\x00\x00\x04", 4) + std::string(15, '\0') + "\x01\x04\x38"},
         {5, 1, 0}, {}, {5, 1, 0, 1, 10, 0, 0, 5, 0, 1}},
        {"socks5://127.0.0.1:{}", "10.0.0.5:3",
         {std::string("\x05\x00", 2), "", std::string("\x05\x00\x00\x03\x09proxy.lan\x04\x38", 16)},
         {5, 1, 0}, {}, {5, 1, 0, 1, 10, 0, 0, 5, 0, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.proxy_url + " " + c.target);
        Recorded rec;
        ScriptedPeer peer([&](int fd) { serve_socks5(fd, c.script, rec); });
        auto url = c.proxy_url;
        // The scripted peer listens on a port chosen at run time, so it is filled into the URL's
        // "{}" here.
        url.replace(url.find("{}"), 2, std::to_string(peer.port()));
        // The second argument is the handshake time limit in milliseconds; HandshakeTimeOut passes
        // 200 and gets "deadline has elapsed".
        auto p = Proxy::from_url(url, 5000);
        ASSERT_TRUE(p) << p.error().text();
        EXPECT_EQ(connect_and_echo(*p, c.target), "ack:hello");
        EXPECT_EQ(rec.greeting, c.greeting);
        EXPECT_EQ(rec.auth, c.auth);
        EXPECT_EQ(rec.request, c.request);
    }
}

TEST(Socks5Client, RefusalsAndBrokenAnswers) {
    struct Case {
        const char* name;
        bool with_auth;
        Socks5Script script;
        const char* error;
    };
    // The refusal case answers CONNECT with status 5. "method not offered" picks method 2 although
    // a client without credentials offers only 0. "closed mid-answer" sends one byte of the method
    // choice, after which serve_socks5 returns and the socket closes.
    const Case cases[] = {
        {"connection refused", false,
         {std::string("\x05\x00", 2), "", std::string("\x05\x05\x00\x01\0\0\0\0\0\0", 10)},
         "SOCKS5 proxy refused: connection refused"},
        {"no acceptable method", false, {std::string("\x05\xff", 2), "", ""},
         "SOCKS5 proxy accepts none of the offered authentication methods"},
        {"method not offered", false, {std::string("\x05\x02", 2), "", ""},
         "SOCKS5 proxy chose an authentication method that was not offered"},
        {"bad version", false, {std::string("\x04\x00", 2), "", ""},
         "SOCKS5 proxy answered with an invalid version"},
        {"wrong password", true, {std::string("\x05\x02", 2), std::string("\x01\x01", 2), ""},
         "SOCKS5 password authentication failed"},
        {"closed mid-answer", false, {std::string("\x05", 1), "", ""},
         "SOCKS5 proxy closed the connection during the handshake"},
        {"unknown address type", false,
         {std::string("\x05\x00", 2), "", std::string("\x05\x00\x00\x09", 4)},
         "SOCKS5 proxy answered with an unknown address type"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorded rec;
        ScriptedPeer peer([&](int fd) { serve_socks5(fd, c.script, rec); });
        auto p = Proxy::from_url(std::string("socks5://") + (c.with_auth ? "u:p@" : "") +
                                     "127.0.0.1:" + std::to_string(peer.port()),
                                 5000);
        ASSERT_TRUE(p);
        EXPECT_EQ(connect_and_echo(*p, "10.0.0.5:1"), std::string("error: ") + c.error);
    }
}

TEST(Socks5Client, OverlongCredentialsAreRefusedNotCut) {
    // In each pair one field has 256 bytes, one more than RFC 1929's single length byte can
    // express.
    for (auto [user, pass] : {std::pair{std::string(256, 'u'), std::string("p")},
                              std::pair{std::string("u"), std::string(256, 'p')}}) {
        Recorded rec;
        ScriptedPeer peer([&](int fd) {
            serve_socks5(fd, {std::string("\x05\x02", 2), std::string("\x01\x00", 2), kOkReply}, rec);
        });
        auto p = Proxy::from_socks5_server(
            {"socks5://127.0.0.1:" + std::to_string(peer.port()), user, pass}, 5000);
        ASSERT_TRUE(p);
        auto out = connect_and_echo(*p, "10.0.0.5:1");
        EXPECT_TRUE(out.starts_with("error: SOCKS5 ")) << out;
        EXPECT_NE(out.find("longer than 255 bytes"), std::string::npos) << out;
        // Nothing reached the proxy, not even the greeting.
        EXPECT_TRUE(rec.greeting.empty());
    }
    // 255 bytes each is the most RFC 1929 carries, and is sent whole.
    Recorded rec;
    ScriptedPeer peer([&](int fd) {
        serve_socks5(fd, {std::string("\x05\x02", 2), std::string("\x01\x00", 2), kOkReply}, rec);
    });
    auto p = Proxy::from_socks5_server({"socks5://127.0.0.1:" + std::to_string(peer.port()),
                                        std::string(255, 'u'), std::string(255, 'p')},
                                       5000);
    ASSERT_TRUE(p);
    EXPECT_EQ(connect_and_echo(*p, "10.0.0.5:1"), "ack:hello");
    // 1 version byte, 1 user length byte, 255 user bytes, 1 password length byte and 255 password
    // bytes make 513; auth[1] is the user length.
    ASSERT_EQ(rec.auth.size(), 1u + 1 + 255 + 1 + 255);
    EXPECT_EQ(rec.auth[1], 255);
}

TEST(Socks5Client, HandshakeTimeOut) {
    // This peer reads and discards everything and never answers, so only the 200 ms limit given
    // below can end the handshake.
    ScriptedPeer peer([](int fd) {
        char c;
        while (::read(fd, &c, 1) > 0) {
        }
    });
    auto p = Proxy::from_url("socks5://127.0.0.1:" + std::to_string(peer.port()), 200);
    ASSERT_TRUE(p);
    EXPECT_EQ(connect_and_echo(*p, "10.0.0.5:1"), "error: deadline has elapsed");
}

// microsocks with user and password, in front of a framed echo server.
TEST(Socks5Client, RealMicrosocksCarriesFramesBothWays) {
    if (!proxy_peers::have_program("microsocks")) GTEST_SKIP() << "microsocks not installed";
    ScriptedPeer server(proxy_peers::serve_frames);
    // The proxy requires these credentials, so the three clients below meet success, a wrong
    // password and no credentials at all.
    proxy_peers::Microsocks socks("alice", "s3cret");
    ASSERT_TRUE(socks.ready());
    std::string target = "127.0.0.1:" + std::to_string(server.port());
    auto good = Proxy::from_socks5_server(
        {"127.0.0.1:" + std::to_string(socks.port), "alice", "s3cret"}, 5000);
    ASSERT_TRUE(good);
    EXPECT_EQ(connect_and_echo(*good, target), "ack:hello");

    auto bad = Proxy::from_socks5_server(
        {"127.0.0.1:" + std::to_string(socks.port), "alice", "wrong"}, 5000);
    ASSERT_TRUE(bad);
    EXPECT_EQ(connect_and_echo(*bad, target), "error: SOCKS5 password authentication failed");

    // Without credentials the client offers only method 0, which this proxy turns down.
    auto none = Proxy::from_url("socks5://127.0.0.1:" + std::to_string(socks.port), 5000);
    ASSERT_TRUE(none);
    EXPECT_EQ(connect_and_echo(*none, target),
              "error: SOCKS5 proxy accepts none of the offered authentication methods");
}

}  // namespace
