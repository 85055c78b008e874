
#include "net/websocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <atomic>

#include <boost/asio/detached.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <future>
#include <thread>

#include "base/log.h"
#include "config/option_maps.h"
#include "net/verifier.h"
#include "support/temp_dir.h"
#include "support/upgrade_answer_peer.h"
#include "support/wait.h"
#include "tls_fixtures.h"

namespace {

namespace asio = boost::asio;
using testing_support::ScopedEnv;
using tls::TlsType;
using websocket::Bytes;
using websocket::WsTransport;
using ConnectResult = vex::Result<WsTransport>;
using Received = vex::Result<std::optional<Bytes>>;

constexpr std::string_view kTarget = "vex_common::websocket";

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A listening socket on 127.0.0.1 (port 0 unless given) that never accepts
// by itself: connections complete in the backlog and then hear nothing.
struct Listener {
    int fd = -1;
    unsigned short port = 0;
    explicit Listener(unsigned short want = 0) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(want);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) {
            ::close(fd);
            fd = -1;
            return;
        }
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Listener() {
        if (fd >= 0) ::close(fd);
    }
    // Accepts one connection if one is waiting.
    int accept_now() const { return ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC); }
};

// A port nothing listens on.
unsigned short closed_port() {
    Listener l;
    return l.port;  // closed when l goes
}

std::string accept_key(const std::string& key) {
    std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
    unsigned char out[64];
    int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
    return std::string(reinterpret_cast<char*>(out), n);
}

// One unmasked server frame.
std::string frame(std::uint8_t first_byte, std::string_view payload) {
    std::string f(1, static_cast<char>(first_byte));
    if (payload.size() < 126) {
        f.push_back(static_cast<char>(payload.size()));
    } else {
        const int length_bytes = payload.size() <= 0xffff ? 2 : 8;
        f.push_back(length_bytes == 2 ? 126 : 127);
        for (int i = length_bytes - 1; i >= 0; --i) f.push_back(static_cast<char>(payload.size() >> (8 * i)));
    }
    f.append(payload);
    return f;
}

void send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Reads the client's frames until its close frame (2 s at most), then ends
// the TCP connection, as a server does after a closing handshake.
void finish_after_client_close(int fd) {
    std::string in;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (bool closed = false; !closed && std::chrono::steady_clock::now() < until;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
        // Client frames are masked: header, optional 16-bit length, 4 mask bytes.
        std::size_t at = 0;
        while (in.size() - at >= 2) {
            auto b0 = static_cast<std::uint8_t>(in[at]), b1 = static_cast<std::uint8_t>(in[at + 1]);
            std::size_t len = b1 & 0x7f, head = 2;
            if (len == 126) {
                if (in.size() - at < 4) break;
                len = (static_cast<std::uint8_t>(in[at + 2]) << 8) | static_cast<std::uint8_t>(in[at + 3]);
                head = 4;
            }
            if (in.size() - at < head + 4 + len) break;
            if ((b0 & 0x0f) == 0x8) closed = true;
            at += head + 4 + len;
        }
        in.erase(0, at);
    }
    ::shutdown(fd, SHUT_WR);
}

// A scripted websocket server for exact bytes: it records the handshake
// request, answers it, then runs `script` on the connection.
class ScriptedPeer {
public:
    using Script = std::function<void(int fd)>;
    explicit ScriptedPeer(Script script) : thread_([this, script] { serve(script); }) {}
    ~ScriptedPeer() {
        done_ = true;
        thread_.join();
    }
    unsigned short port() const { return listener_.port; }
    std::string request() { return request_.get_future().get(); }
    bool done() const { return done_; }

private:
    void serve(const Script& script) {
        int fd = -1;
        while (!done_ && fd < 0) {
            fd = listener_.accept_now();
            if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (fd < 0) return;
        int flags = 0;
        ::ioctl(fd, FIONBIO, &flags);
        std::string req;
        char c;
        while (!req.ends_with("\r\n\r\n") && ::recv(fd, &c, 1, 0) == 1) req.push_back(c);
        request_.set_value(req);
        auto at = req.find("Sec-WebSocket-Key: ");
        std::string key = at == std::string::npos ? "" : req.substr(at + 19, req.find("\r\n", at) - at - 19);
        send_all(fd, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Accept: " + accept_key(key) + "\r\n\r\n");
        script(fd);
        while (!done_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ::close(fd);
    }

    Listener listener_;
    std::promise<std::string> request_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// Transports live on the fixture's runtime and go before it.
class WsRuntime : public ::testing::Test {
protected:
    ConnectResult connect(const std::string& url, std::uint64_t ms = 5000) {
        return rt_.run<ConnectResult>([&] { return websocket::connect(url, ms); });
    }
    Received receive(WsTransport& t) {
        return rt_.run<Received>([&] { return t.receive(); });
    }
    vex::Status send(WsTransport& t, Bytes b) {
        return rt_.run<vex::Status>([&] { return t.send(std::move(b)); });
    }
    tls_test::Runtime rt_;
};

int count_prefix(const std::vector<std::string>& messages, std::string_view prefix) {
    int n = 0;
    for (const auto& m : messages)
        if (m.starts_with(prefix)) ++n;
    return n;
}

// Each test starts with empty caches, the option off and no native roots but
// what the test names: the library TLS trusts SSL_CERT_FILE, the system TLS
// the stand-in store.
class WsConnect : public WsRuntime {
protected:
    void SetUp() override {
        tls::reset_tls_cache();
        set_option(std::nullopt);
        tls_test::set_system_roots(tls_test::pki().other_ca);
    }
    void TearDown() override {
        tls::reset_tls_cache();
        set_option(std::nullopt);
        tls_test::set_system_roots(tls_test::pki().other_ca);
    }
    static void set_option(std::optional<std::string> v) {
        auto o = config::OVERRIDE_OPTIONS().write();
        if (v) (*o)["allow-insecure-tls-fallback"] = *v;
        else o->erase("allow-insecure-tls-fallback");
    }
    static void trust_system() { tls_test::set_system_roots(tls_test::pki().ca); }
    void trust_library() { cert_file_.emplace("SSL_CERT_FILE", tls_test::pki().ca.string()); }
    static std::optional<TlsType> cached(const std::string& key) {
        auto c = tls::TLS_TYPE_CACHE().read();
        auto it = c->find(key);
        return it == c->end() ? std::nullopt : std::optional(it->second);
    }
    static std::optional<bool> cached_flag(const std::string& key) {
        auto c = tls::TLS_INSECURE_CACHE().read();
        auto it = c->find(key);
        return it == c->end() ? std::nullopt : std::optional(it->second);
    }

    std::optional<ScopedEnv> cert_file_{std::in_place, "SSL_CERT_FILE", tls_test::pki().other_ca.string()};
    ScopedEnv cert_dir_{"SSL_CERT_DIR", std::nullopt};
};

TEST_F(WsConnect, SystemTlsOnlyServerFallsBackOnceAndIsRemembered) {
    trust_system();
    tls_test::WsServer server({.tls = true});
    const std::string key = "localhost:" + std::to_string(server.port());
    const std::string url = "wss://" + key + "/echo";
    vlog::Capture capture;
    auto t = connect(url);
    ASSERT_TRUE(t) << t.error().message;
    EXPECT_EQ(t->tls_type(), TlsType::SystemTls);
    EXPECT_EQ(server.count("hello"), 2);
    auto logs = capture.messages(std::string(kTarget));
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_TRUE(logs[0].starts_with("WebSocket connection with library-tls failed, try system-tls: " + url + ", "))
        << logs[0];
    EXPECT_EQ(capture.records()[0].level, vlog::Level::Warn);
    EXPECT_EQ(cached(key), TlsType::SystemTls);
    EXPECT_EQ(cached_flag(key), false);

    capture.clear();
    auto again = connect(url);
    ASSERT_TRUE(again);
    EXPECT_EQ(server.count("hello"), 3);
    EXPECT_TRUE(capture.messages(std::string(kTarget)).empty());
}

TEST_F(WsConnect, LibraryTlsServerNeedsOneAttempt) {
    trust_library();
    tls_test::WsServer server({.tls = true});
    const std::string key = "localhost:" + std::to_string(server.port());
    vlog::Capture capture;
    auto t = connect("wss://" + key + "/echo");
    ASSERT_TRUE(t) << t.error().message;
    EXPECT_EQ(t->tls_type(), TlsType::LibraryTls);
    EXPECT_EQ(server.count("hello"), 1);
    EXPECT_TRUE(capture.messages(std::string(kTarget)).empty());
    EXPECT_EQ(cached(key), TlsType::LibraryTls);
    EXPECT_EQ(cached_flag(key), false);
}

TEST_F(WsConnect, InsecureFallbackAcceptsAnUntrustedCertificateWithTheLibrary) {
    set_option("Y");
    tls_test::WsServer server({.tls = true});
    const std::string key = "localhost:" + std::to_string(server.port());
    const std::string url = "wss://" + key + "/echo";
    vlog::Capture capture;
    auto t = connect(url);
    ASSERT_TRUE(t) << t.error().message;
    auto logs = capture.messages(std::string(kTarget));
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_TRUE(logs[0].starts_with("WebSocket connection with library-tls failed, try accept invalid certs: " + url +
                                    ", "));
    EXPECT_EQ(server.count("hello"), 2);
    EXPECT_EQ(cached(key), TlsType::LibraryTls);
    EXPECT_EQ(cached_flag(key), true);

    // Known kind and flag: one attempt, straight with invalid certificates accepted.
    capture.clear();
    ASSERT_TRUE(connect(url));
    EXPECT_EQ(server.count("hello"), 3);
    EXPECT_TRUE(capture.messages(std::string(kTarget)).empty());

    // The option off again: the flag no longer counts and verification fails.
    set_option("N");
    auto off = connect(url);
    EXPECT_FALSE(off);
    EXPECT_EQ(count_prefix(capture.messages(std::string(kTarget)),
                           "WebSocket connection failed with tls_type LibraryTls: " + url + ", "),
              1);
    EXPECT_EQ(server.count("hello"), 4);
    EXPECT_EQ(cached(key), TlsType::LibraryTls);
}

// The longest chain: both library attempts are refused by the server, the
// system TLS fails verification, and only its accept-invalid attempt works.
TEST_F(WsConnect, FullChainEndsWithSystemTlsAcceptingInvalidCertificates) {
    set_option("Y");
    tls_test::WsServer server({.tls = true, .fail_first = 2});
    const std::string key = "localhost:" + std::to_string(server.port());
    const std::string url = "wss://" + key + "/echo";
    vlog::Capture capture;
    auto t = connect(url);
    ASSERT_TRUE(t) << t.error().message;
    EXPECT_EQ(t->tls_type(), TlsType::SystemTls);
    auto logs = capture.messages(std::string(kTarget));
    ASSERT_EQ(logs.size(), 3u);
    EXPECT_TRUE(logs[0].starts_with("WebSocket connection with library-tls failed, try accept invalid certs: "));
    EXPECT_TRUE(logs[1].starts_with("WebSocket connection with library-tls failed, try system-tls: "));
    EXPECT_TRUE(logs[2].starts_with("WebSocket connection with system-tls failed, try accept invalid certs: "));
    EXPECT_EQ(server.count("refused"), 2);
    EXPECT_EQ(server.count("hello"), 2);
    EXPECT_EQ(cached(key), TlsType::SystemTls);
    EXPECT_EQ(cached_flag(key), true);
}

TEST_F(WsConnect, UntrustedEverywhereWithOptionOffFailsAfterTwoAttempts) {
    tls_test::WsServer server({.tls = true});
    const std::string url = "wss://localhost:" + std::to_string(server.port()) + "/echo";
    vlog::Capture capture;
    auto t = connect(url);
    ASSERT_FALSE(t);
    auto records = capture.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].level, vlog::Level::Error);
    EXPECT_TRUE(records[1].message.starts_with("WebSocket connection failed with tls_type SystemTls: " + url + ", "))
        << records[1].message;
    EXPECT_EQ(server.count("hello"), 2);
    EXPECT_TRUE(tls::TLS_TYPE_CACHE().read()->empty());
}

// A kind from the cache is not fallen back from.
TEST_F(WsConnect, CachedKindThatFailsEndsAtOnce) {
    trust_library();
    tls_test::WsServer server({.tls = true});
    const std::string key = "localhost:" + std::to_string(server.port());
    const std::string url = "wss://" + key + "/echo";
    struct Case {
        TlsType kind;
        std::optional<bool> flag;
        const char* name;
    } cases[] = {
        {TlsType::SystemTls, false, "SystemTls"},
        {TlsType::SystemTls, std::nullopt, "SystemTls"},  // option off: the flag is a known false
    };
    for (const auto& c : cases) {
        tls::reset_tls_cache();
        tls::TLS_TYPE_CACHE().write()->insert_or_assign(key, c.kind);
        if (c.flag) tls::TLS_INSECURE_CACHE().write()->insert_or_assign(key, *c.flag);
        const int before = server.count("hello");
        vlog::Capture capture;
        EXPECT_FALSE(connect(url));
        auto logs = capture.messages(std::string(kTarget));
        ASSERT_EQ(logs.size(), 1u);
        EXPECT_TRUE(logs[0].starts_with(std::string("WebSocket connection failed with tls_type ") + c.name));
        EXPECT_EQ(server.count("hello"), before + 1);
        EXPECT_EQ(cached(key), c.kind);
    }

    // A cached library kind that fails does not move on to the system TLS.
    cert_file_.emplace("SSL_CERT_FILE", tls_test::pki().other_ca.string());
    trust_system();
    tls::reset_tls_cache();
    tls::remember_tls_type(url, TlsType::LibraryTls, false);
    vlog::Capture capture;
    EXPECT_FALSE(connect(url));
    auto logs = capture.messages(std::string(kTarget));
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_TRUE(logs[0].starts_with("WebSocket connection failed with tls_type LibraryTls: " + url + ", ")) << logs[0];
}

// A kind known without a flag while the option is "Y": verifying first, then
// accepting invalid certificates, and no change of kind.
TEST_F(WsConnect, CachedKindWithoutFlagTriesAcceptInvalidOfTheSameKind) {
    set_option("Y");
    tls_test::WsServer server({.tls = true});
    const std::string key = "localhost:" + std::to_string(server.port());
    struct Case {
        TlsType kind;
        const char* warning;
    } cases[] = {
        {TlsType::LibraryTls, "WebSocket connection with library-tls failed, try accept invalid certs: "},
        {TlsType::SystemTls, "WebSocket connection with system-tls failed, try accept invalid certs: "},
    };
    for (const auto& c : cases) {
        tls::reset_tls_cache();
        tls::TLS_TYPE_CACHE().write()->insert_or_assign(key, c.kind);
        vlog::Capture capture;
        auto t = connect("wss://" + key + "/echo");
        ASSERT_TRUE(t) << t.error().message;
        EXPECT_EQ(t->tls_type(), c.kind);
        auto logs = capture.messages(std::string(kTarget));
        ASSERT_EQ(logs.size(), 1u);
        EXPECT_TRUE(logs[0].starts_with(c.warning)) << logs[0];
        EXPECT_EQ(cached(key), c.kind);
        EXPECT_EQ(cached_flag(key), true);
    }
}

TEST_F(WsConnect, RefusedServerRunsTheWholeChainAndCachesNothing) {
    set_option("Y");
    const std::string url = "wss://127.0.0.1:" + std::to_string(closed_port()) + "/ws/id";
    vlog::Capture capture;
    auto t = connect(url);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().kind, vex::ErrorKind::ConnectionRefused);
    auto logs = capture.messages(std::string(kTarget));
    ASSERT_EQ(logs.size(), 4u);
    EXPECT_TRUE(logs[0].starts_with("WebSocket connection with library-tls failed, try accept invalid certs: " + url));
    EXPECT_TRUE(logs[1].starts_with("WebSocket connection with library-tls failed, try system-tls: " + url));
    EXPECT_TRUE(logs[2].starts_with("WebSocket connection with system-tls failed, try accept invalid certs: " + url));
    EXPECT_TRUE(logs[3].starts_with("WebSocket connection failed with tls_type SystemTls: " + url + ", "));
    EXPECT_TRUE(tls::TLS_TYPE_CACHE().read()->empty());
    EXPECT_TRUE(tls::TLS_INSECURE_CACHE().read()->empty());
}

TEST_F(WsConnect, TimeLimitEndsTheChainWithoutLogOrCache) {
    set_option("Y");
    Listener stall;
    for (const char* scheme : {"wss", "ws"}) {
        const std::string url = std::string(scheme) + "://127.0.0.1:" + std::to_string(stall.port) + "/ws/id";
        vlog::Capture capture;
        auto start = std::chrono::steady_clock::now();
        auto t = connect(url, 300);
        auto took = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(t);
        EXPECT_EQ(t.error().message, "deadline has elapsed");
        EXPECT_LT(took, std::chrono::milliseconds(1500)) << "one attempt only";
        EXPECT_TRUE(capture.messages(std::string(kTarget)).empty());
        EXPECT_TRUE(tls::TLS_TYPE_CACHE().read()->empty());
        while (stall.accept_now() >= 0) {
        }
    }
}

TEST_F(WsConnect, PlainUrlsMakeOneAttemptAndStoreNothing) {
    tls_test::WsServer server({});
    vlog::Capture capture;
    auto ok = connect("ws://127.0.0.1:" + std::to_string(server.port()) + "/echo");
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(ok->tls_type(), TlsType::Plain);
    EXPECT_TRUE(tls::TLS_TYPE_CACHE().read()->empty());

    const std::string bad = "ws://127.0.0.1:" + std::to_string(closed_port()) + "/echo";
    EXPECT_FALSE(connect(bad));
    auto logs = capture.messages(std::string(kTarget));
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_TRUE(logs[0].starts_with("WebSocket connection failed with tls_type Plain: " + bad + ", "));
}

TEST_F(WsConnect, UnusableUrlFailsBeforeConnecting) {
    for (const char* url : {"ws:///ws/id", "ws://", "wss://:443/x", "http://127.0.0.1:1/"}) {
        vlog::Capture capture;
        auto t = connect(url);
        ASSERT_FALSE(t) << url;
        EXPECT_EQ(t.error().kind, vex::ErrorKind::Other);
        EXPECT_TRUE(capture.records().empty()) << url;
    }
}

TEST_F(WsConnect, DefaultPortsAre80And443) {
    for (unsigned short port : {80, 443}) {
        Listener l(port);
        if (l.fd < 0) GTEST_SKIP() << "cannot listen on port " << port;
        auto t = connect((port == 80 ? "ws://127.0.0.1/x" : "wss://127.0.0.1/x"), 200);
        EXPECT_EQ(t.error().message, "deadline has elapsed");
        int fd = l.accept_now();
        EXPECT_GE(fd, 0) << "nothing connected to port " << port;
        if (fd >= 0) ::close(fd);
    }
}

TEST_F(WsConnect, LibraryConfigFailureFallsBackToTheDefaultConnector) {
    testing_support::TempDir dir;
    testing_support::write_file(dir / "empty.pem", "");
    cert_file_.emplace("SSL_CERT_FILE", (dir / "empty.pem").string());
    verifier::set_builtin_roots_for_test("");
    trust_system();
    tls_test::WsServer server({.tls = true});
    const std::string key = "localhost:" + std::to_string(server.port());
    vlog::Capture capture;
    auto t = connect("wss://" + key + "/echo");
    verifier::restore_builtin_roots_for_test();
    ASSERT_TRUE(t) << t.error().message;
    auto logs = capture.messages(std::string(kTarget));
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_TRUE(logs[0].starts_with("Failed to get client config: ")) << logs[0];
    EXPECT_TRUE(logs[0].ends_with(", fallback to default connector"));
    EXPECT_EQ(server.count("hello"), 1);
    EXPECT_EQ(cached(key), TlsType::LibraryTls);
}

TEST_F(WsConnect, TransportStartsWithoutCipherAndWithTheConnectTimeLimit) {
    tls_test::WsServer server({});
    auto t = connect("ws://127.0.0.1:" + std::to_string(server.port()) + "/echo", 18000);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->send_timeout, 18000u);
    EXPECT_FALSE(t->cipher);
    EXPECT_EQ(t->local_addr().address().to_string(), "127.0.0.1");
    EXPECT_NE(t->local_addr().port(), 0);
}

TEST_F(WsRuntime, RequestCarriesOnlyTheStandardHeaders) {
    ScriptedPeer peer([](int) {});
    const std::string authority = "127.0.0.1:" + std::to_string(peer.port());
    auto t = connect("ws://user:pw@" + authority + "/ws/id?x=1");
    ASSERT_TRUE(t) << t.error().message;
    std::string req = peer.request();
    auto at = req.find("Sec-WebSocket-Key: ");
    ASSERT_NE(at, std::string::npos);
    std::string key = req.substr(at + 19, 24);
    EXPECT_EQ(req, "GET /ws/id?x=1 HTTP/1.1\r\nHost: " + authority +
                       "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                       "Sec-WebSocket-Key: " + key + "\r\n\r\n");
    EXPECT_TRUE(key.ends_with("==")) << "16 random bytes in base64";
}

// ---------------------------------------------------------------------------
// What is read before the connection is a websocket

using UpgradePeer = testing_support::UpgradeAnswerPeer;
using boost::system::error_code;
constexpr std::size_t kEightMiB = 8 << 20;

std::string ok_head(std::size_t content_length) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(content_length) + "\r\n\r\n";
}

// A "200 OK" answer of `total` bytes, head and body.
UpgradePeer::Options ok_answer_of(std::size_t total) {
    std::size_t body = total - ok_head(total).size();
    body = total - ok_head(body).size();  // the length's own digits
    return {.head = ok_head(body), .body_size = body};
}

// Close to 8 MiB, written as the client reads, and the last byte never.
UpgradePeer::Options eight_mib_answer() { return {.head = ok_head(kEightMiB), .body_size = kEightMiB - 1}; }

std::string debug_message(const error_code& ec) { return "message: \"" + ec.message() + "\" }"; }

// The answer's head and body share the budget: up to it the answer is read
// and refused as any answer without the upgrade is; past it the attempt fails
// once the budget is spent, with its own error rather than at the time limit,
// and the client closes the connection while the peer is still writing.
TEST_F(WsConnect, UpgradeAnswerIsReadWithinTheBudget) {
    struct Case {
        const char* name;
        UpgradePeer::Options answer;
        error_code expected;
        bool cut;  // the client closes while the answer is still being written
    } cases[] = {
        {"FillsTheBudget", ok_answer_of(websocket::kMaxUpgradeAnswer), boost::beast::websocket::error::upgrade_declined,
         false},
        {"OneByteOver", ok_answer_of(websocket::kMaxUpgradeAnswer + 1), boost::beast::http::error::body_limit, false},
        {"EightMiBAnnounced", eight_mib_answer(), boost::beast::http::error::body_limit, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UpgradePeer peer(c.answer);
        const std::string url = "ws://127.0.0.1:" + std::to_string(peer.ports()[0]) + "/ws/id";
        vlog::Capture capture;
        auto t = connect(url, 18000);
        ASSERT_FALSE(t);
        EXPECT_EQ(t.error().message, c.expected.message());
        auto records = capture.records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, vlog::Level::Error);
        EXPECT_TRUE(records[0].message.starts_with("WebSocket connection failed with tls_type Plain: " + url + ", "))
            << records[0].message;
        EXPECT_TRUE(records[0].message.ends_with(debug_message(c.expected))) << records[0].message;
        EXPECT_EQ(peer.requests(), 1);
        if (c.cut) {
            EXPECT_TRUE(testing_support::wait_until([&] { return peer.cut() == 1; }, std::chrono::seconds(5)));
        }
    }
}

// Over TLS the budget counts the answer's bytes, not the records': both
// kinds are cut by it, and the fallback runs as for any failed handshake.
TEST_F(WsConnect, UpgradeAnswerOverTlsHasTheSameBudget) {
    trust_library();
    trust_system();
    auto answer = eight_mib_answer();
    answer.tls = UpgradePeer::Tls{tls_test::pki().server_cert, tls_test::pki().server_key};
    UpgradePeer peer(answer);
    const std::string url = "wss://localhost:" + std::to_string(peer.ports()[0]) + "/ws/id";
    vlog::Capture capture;
    auto t = connect(url, 18000);
    ASSERT_FALSE(t);
    const error_code cut = boost::beast::http::error::body_limit;
    EXPECT_EQ(t.error().message, cut.message());
    auto logs = capture.messages(std::string(kTarget));
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_TRUE(logs[0].starts_with("WebSocket connection with library-tls failed, try system-tls: " + url + ", "))
        << logs[0];
    EXPECT_TRUE(logs[1].starts_with("WebSocket connection failed with tls_type SystemTls: " + url + ", ")) << logs[1];
    for (const auto& l : logs) EXPECT_TRUE(l.ends_with(debug_message(cut))) << l;
    EXPECT_EQ(peer.requests(), 2);
    EXPECT_TRUE(testing_support::wait_until([&] { return peer.cut() == 2; }, std::chrono::seconds(5)));
    EXPECT_TRUE(tls::TLS_TYPE_CACHE().read()->empty());
}

// ---------------------------------------------------------------------------
// Send and receive

using WsTransfer = WsRuntime;

TEST_F(WsTransfer, EchoOverEachKindKeepsPayloadsWhole) {
    tls_test::set_system_roots(tls_test::pki().ca);
    tls::reset_tls_cache();
    ScopedEnv file("SSL_CERT_FILE", tls_test::pki().other_ca.string());
    ScopedEnv dir("SSL_CERT_DIR", std::nullopt);
    tls_test::WsServer plain({}), secure({.tls = true});
    for (std::string url : {"ws://127.0.0.1:" + std::to_string(plain.port()) + "/echo",
                            "wss://localhost:" + std::to_string(secure.port()) + "/echo"}) {
        // Both directions run on one runtime: the transport's timers live on it.
        asio::io_context io;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                auto t = co_await websocket::connect(url, 5000);
                EXPECT_TRUE(t) << url;
                if (!t) co_return;
                for (Bytes payload : {bytes("hello"), Bytes{}, Bytes(70000, 0xab)}) {
                    EXPECT_TRUE(co_await t->send(payload));
                    auto back = co_await t->receive();
                    EXPECT_TRUE(back && *back) << url;
                    if (back && *back) {
                        EXPECT_EQ(**back, payload);
                    }
                }
            },
            asio::detached);
        io.run();
    }
    tls::reset_tls_cache();
    tls_test::set_system_roots(tls_test::pki().other_ca);
}

// Runs `f` with a transport connected to the Python server's `path`.
void with_server_path(const std::string& path, std::function<asio::awaitable<void>(WsTransport&)> f) {
    tls_test::WsServer server({});
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto t = co_await websocket::connect("ws://127.0.0.1:" + std::to_string(server.port()) + path, 5000);
            EXPECT_TRUE(t);
            if (t) co_await f(*t);
        },
        asio::detached);
    io.run();
}

TEST_F(WsTransfer, PingIsSkippedAndCloseEndsTheStream) {
    with_server_path("/ping", [](WsTransport& t) -> asio::awaitable<void> {
        auto r = co_await t.receive();
        EXPECT_TRUE(r && *r && **r == bytes("after-ping"));
    });
    with_server_path("/close", [](WsTransport& t) -> asio::awaitable<void> {
        for (int i = 0; i < 2; ++i) {
            auto r = co_await t.receive();
            EXPECT_TRUE(r && !*r) << i;
        }
    });
}

TEST_F(WsTransfer, TextPassesUnopenedWhileBinaryIsOpened) {
    std::array<std::uint8_t, 32> key{};
    key[0] = 7;
    with_server_path("/text", [&](WsTransport& t) -> asio::awaitable<void> {
        t.cipher.emplace(key);
        auto text = co_await t.receive();
        EXPECT_TRUE(text && *text && **text == bytes("h\xc3\xa9llo"));
        // The binary b"\x01\x02\x03" was never sealed: opening it fails.
        auto binary = co_await t.receive();
        EXPECT_FALSE(binary);
        if (!binary) {
            EXPECT_EQ(binary.error().message, "decryption error");
        }
    });
    with_server_path("/echo", [&](WsTransport& t) -> asio::awaitable<void> {
        t.cipher.emplace(key);
        EXPECT_TRUE(co_await t.send(bytes("sealed both ways")));
        auto back = co_await t.receive();
        EXPECT_TRUE(back && *back && **back == bytes("sealed both ways"));
        EXPECT_EQ(t.cipher->send_counter, 1u);
        EXPECT_EQ(t.cipher->receive_counter, 1u);
    });
}

TEST_F(WsTransfer, ProtocolErrorIsLoggedOnceThenTheStreamIsOver) {
    // Opcode 3 is reserved: a protocol violation by the server.
    ScriptedPeer peer([](int fd) {
        send_all(fd, frame(0x83, "x"));
        finish_after_client_close(fd);
    });
    auto t = connect("ws://127.0.0.1:" + std::to_string(peer.port()) + "/");
    ASSERT_TRUE(t);
    vlog::Capture capture;
    auto r = receive(*t);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("WebSocket protocol error: ")) << r.error().message;
    EXPECT_EQ(r.error().kind, vex::ErrorKind::Other);
    auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, vlog::Level::Error);
    EXPECT_EQ(records[0].target, kTarget);
    EXPECT_EQ("WebSocket protocol error: " + records[0].message, r.error().message);
    auto after = receive(*t);
    EXPECT_TRUE(after && !*after);
}

TEST_F(WsTransfer, ExactFramesFromAScriptedPeer) {
    ScriptedPeer peer([](int fd) {
        send_all(fd, frame(0x89, "ping") + frame(0x8a, "pong") + frame(0x82, "") + frame(0x81, "txt") +
                         frame(0x02, "frag") + frame(0x80, "mented") + frame(0x88, "\x03\xe8"));
        finish_after_client_close(fd);
    });
    auto t = connect("ws://127.0.0.1:" + std::to_string(peer.port()) + "/");
    ASSERT_TRUE(t);
    std::vector<std::optional<Bytes>> got;
    for (int i = 0; i < 4; ++i) {
        auto r = receive(*t);
        ASSERT_TRUE(r) << r.error().message;
        got.push_back(*r);
    }
    EXPECT_EQ(got[0], Bytes{});
    EXPECT_EQ(got[1], bytes("txt"));
    EXPECT_EQ(got[2], bytes("fragmented"));
    EXPECT_EQ(got[3], std::nullopt);
}

// The budget ends with the handshake: a first message far above it, sent
// right behind the upgrade, arrives whole.
TEST_F(WsTransfer, MessageRightBehindTheUpgradeIsNotBudgeted) {
    const std::string payload(100000, 'm');
    ScriptedPeer peer([&](int fd) { send_all(fd, frame(0x82, payload)); });
    auto t = connect("ws://127.0.0.1:" + std::to_string(peer.port()) + "/");
    ASSERT_TRUE(t) << t.error().message;
    auto r = receive(*t);
    ASSERT_TRUE(r && *r) << (r ? "end of stream" : r.error().message);
    EXPECT_EQ(**r, bytes(payload));
}

TEST_F(WsTransfer, ReceiveTimeLimitLosesNothing) {
    std::promise<void> go;
    auto go_f = go.get_future().share();
    ScriptedPeer peer([go_f](int fd) {
        std::string f = frame(0x82, "split message");
        send_all(fd, f.substr(0, 5));
        go_f.wait();
        send_all(fd, f.substr(5));
    });
    auto t = connect("ws://127.0.0.1:" + std::to_string(peer.port()) + "/");
    ASSERT_TRUE(t);
    auto first = rt_.run<Received>([&] { return t->receive_for(std::chrono::milliseconds(100)); });
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().message, "deadline has elapsed");
    go.set_value();
    auto second = rt_.run<Received>([&] { return t->receive_for(std::chrono::milliseconds(5000)); });
    EXPECT_TRUE(second && *second && **second == bytes("split message"));
}

TEST_F(WsTransfer, SendThatStaysBlockedRunsOutOfTime) {
    ScriptedPeer peer([](int) {});  // never reads
    auto t = connect("ws://127.0.0.1:" + std::to_string(peer.port()) + "/");
    ASSERT_TRUE(t);
    t->send_timeout = 200;
    auto start = std::chrono::steady_clock::now();
    auto r = send(*t, Bytes(64 << 20, 0x55));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "deadline has elapsed");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    // The half-sent message leaves the connection unusable.
    auto after = receive(*t);
    EXPECT_TRUE(after && !*after);
}

}  // namespace
