#include "net/proxy.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "net/http_connect.h"
#include "net/tcp.h"
#include "proxy_peers/peers.h"

namespace {

using namespace proxy;
using proxy_peers::run;
using proxy_peers::ScriptedPeer;

// ---------------------------------------------------------------------------
// URLs

struct FromUrlCase {
    const char* input;
    const char* kind;  // "http", "https", "socks5" or nullptr on failure
    const char* host_or_error;
    const char* server_address;
    const char* tls_name;
};

std::string kind_of(const Proxy& p) {
    if (std::holds_alternative<HttpScheme>(p.scheme)) return "http";
    if (std::holds_alternative<HttpsScheme>(p.scheme)) return "https";
    return "socks5";
}

std::string host_of(const Proxy& p) {
    if (auto* h = std::get_if<HttpScheme>(&p.scheme)) return h->host;
    if (auto* h = std::get_if<HttpsScheme>(&p.scheme)) return h->host;
    return p.server_address();
}

TEST(ProxyUrl, FromUrlPicksTheProxyKind) {
    const FromUrlCase cases[] = {
        {"10.0.0.1:1080", "socks5", "10.0.0.1:1080", "10.0.0.1:1080", "10.0.0.1"},
        {"socks5://127.0.0.1", "socks5", "127.0.0.1:1080", "127.0.0.1:1080", "127.0.0.1"},
        {"socks5://[::1]:1081", "socks5", "[::1]:1081", "[::1]:1081", "::1"},
        {"http://proxyhost", "http", "proxyhost", "proxyhost:80", "proxyhost"},
        {"https://proxyhost:443", "https", "proxyhost", "proxyhost:443", "proxyhost"},
        {"http://proxyhost:8080", "http", "proxyhost:8080", "proxyhost:8080", "proxyhost"},
        {"HTTP://ProxyHost:8080", "http", "proxyhost:8080", "proxyhost:8080", "proxyhost"},
        {"https://10.1.2.3:8443", "https", "10.1.2.3:8443", "10.1.2.3:8443", "10.1.2.3"},
        {"http://[2001:db8::1]:3128", "http", "[2001:db8::1]:3128", "[2001:db8::1]:3128", "[2001"},
        {"proxyhost:1080", nullptr, "The url is error: proxyhost:1080", nullptr, nullptr},
        {"localhost:1080", nullptr, "The url is error: localhost:1080", nullptr, nullptr},
        {"socks4://host:1080", nullptr, "The url is error: socks4", nullptr, nullptr},
        {"ftp://host", nullptr, "The url is error: ftp", nullptr, nullptr},
        {"1.2.3.4:99999", nullptr, "The url parse error: invalid port number", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto p = Proxy::from_url(c.input, 18000);
        if (!c.kind) {
            ASSERT_FALSE(p);
            EXPECT_EQ(p.error().text(), c.host_or_error);
            continue;
        }
        ASSERT_TRUE(p) << p.error().text();
        EXPECT_EQ(kind_of(*p), c.kind);
        EXPECT_EQ(host_of(*p), c.host_or_error);
        EXPECT_EQ(p->server_address(), c.server_address);
        EXPECT_EQ(p->tls_server_name(), c.tls_name);
        EXPECT_EQ(p->ms_timeout, 18000u);
        EXPECT_FALSE(p->auth());
    }
}

TEST(ProxyUrl, CredentialsComeFromTheUrlUnlessBothSettingsAreGiven) {
    struct Case {
        config::Socks5Server server;
        std::optional<ProxyAuth> auth;
    };
    const Case cases[] = {
        {{"http://user:p%41ss@h:3128", "", ""}, ProxyAuth{"user", "p%41ss"}},
        {{"http://:pw@h", "", ""}, ProxyAuth{"", "pw"}},
        {{"http://user@h", "", ""}, std::nullopt},
        {{"http://user:pw@h", "other", ""}, ProxyAuth{"user", "pw"}},
        {{"http://user:pw@h", "other", "secret"}, ProxyAuth{"other", "secret"}},
        {{"socks5://127.0.0.1:1080", "u", "p"}, ProxyAuth{"u", "p"}},
        {{"127.0.0.1:1080", "u", ""}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.server.proxy);
        auto p = Proxy::from_socks5_server(c.server, 1000);
        ASSERT_TRUE(p) << p.error().text();
        EXPECT_EQ(p->auth(), c.auth);
    }
}

TEST(ProxyUrl, ResolveHostPortCutsAtTheFirstColon) {
    auto ok = resolve_host_port("127.0.0.1:3128", 80);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->port(), 3128);
    auto dflt = resolve_host_port("127.0.0.1", 443);
    ASSERT_TRUE(dflt);
    EXPECT_EQ(dflt->port(), 443);
    auto bad_port = resolve_host_port("127.0.0.1:x", 80);
    ASSERT_TRUE(bad_port);
    EXPECT_EQ(bad_port->port(), 80);
    // An IPv6 literal as HTTP proxy host is cut at its first ':' and fails.
    auto v6 = Proxy::from_url("http://[2001:db8::1]:3128", 1000);
    ASSERT_TRUE(v6);
    auto r = v6->resolve_server();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().index(), 0u);
    EXPECT_TRUE(r.error().text().starts_with("IO Error: ")) << r.error().text();
    EXPECT_EQ(host_with_port("h", 80), "h:80");
    EXPECT_EQ(host_with_port("h:1", 80), "h:1");
}

// ---------------------------------------------------------------------------
// Targets and the CONNECT request

TEST(ProxyTarget, ParsesAddressesAndRefusesUnsafeHosts) {
    struct Case {
        std::string text;
        const char* host;  // nullptr: fails with `error`
        std::uint16_t port;
        bool ip;
        const char* error;
    };
    const std::string long255(255, 'a');
    const Case cases[] = {
        {"h:21116", "h", 21116, false, nullptr},
        {"h:+80", "h", 80, false, nullptr},
        {":21116", "", 21116, false, nullptr},
        {"10.0.0.5:80", "10.0.0.5", 80, true, nullptr},
        {"[fe80::1]:443", "[fe80::1]", 443, true, nullptr},
        {"[::1]:0", "[::1]", 0, true, nullptr},
        {"a:b:8080", "a:b", 8080, false, nullptr},
        {long255 + ":1", long255.c_str(), 1, false, nullptr},
        {"h", nullptr, 0, false, "invalid address format"},
        {"h:", nullptr, 0, false, "invalid address format"},
        {"h:65536", nullptr, 0, false, "invalid address format"},
        {"h:-1", nullptr, 0, false, "invalid address format"},
        {std::string(256, 'a') + ":1", nullptr, 0, false, "overlong domain"},
        // A host may not carry anything that changes the request's meaning.
        {"h\r\nX-Injected: 1\r\n\r\nGET / HTTP/1.1:80", nullptr, 0, false, "invalid address format"},
        {"h\nx:80", nullptr, 0, false, "invalid address format"},
        {std::string("h\0x:80", 6), nullptr, 0, false, "invalid address format"},
        {"h x:80", nullptr, 0, false, "invalid address format"},
        {"h\tx:80", nullptr, 0, false, "invalid address format"},
        {"h\x7fx:80", nullptr, 0, false, "invalid address format"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto t = parse_target(c.text);
        if (!c.host) {
            ASSERT_FALSE(t);
            EXPECT_EQ(t.error().text(),
                      std::string("Target parse error: Target address is invalid: ") + c.error);
            continue;
        }
        ASSERT_TRUE(t) << t.error().text();
        EXPECT_EQ(std::holds_alternative<TargetIp>(*t), c.ip);
        auto [host, port] = target_host_port(*t);
        EXPECT_EQ(host, c.host);
        EXPECT_EQ(port, c.port);
    }
}

TEST(ProxyTarget, ConnectRequestBytes) {
    auto plain = Proxy::from_url("http://proxy:3128", 1000);
    ASSERT_TRUE(plain);
    EXPECT_EQ(build_connect_request(*plain, "h", 21116),
              "CONNECT h:21116 HTTP/1.1\r\nHost: h:21116\r\n\r\n");
    EXPECT_EQ(build_connect_request(*plain, "[fe80::1]", 7),
              "CONNECT [fe80::1]:7 HTTP/1.1\r\nHost: [fe80::1]:7\r\n\r\n");
    // The password is sent as written in the URL, percent-encoding kept.
    auto authed = Proxy::from_url("http://user:p%41ss@proxy:3128", 1000);
    ASSERT_TRUE(authed);
    EXPECT_EQ(build_connect_request(*authed, "h", 1),
              "CONNECT h:1 HTTP/1.1\r\nHost: h:1\r\n"
              "Proxy-Authorization: Basic dXNlcjpwJTQxc3M=\r\n\r\n");
    auto one = Proxy::from_url("http://a:b@proxy", 1000);
    ASSERT_TRUE(one);
    EXPECT_NE(build_connect_request(*one, "h", 1).find("Basic YTpi\r\n"), std::string::npos);
}

// ---------------------------------------------------------------------------
// HTTP tunnel against a scripted proxy

struct TunnelOutcome {
    vex::Result<Connected> result;
    std::string request;
    std::string first_bytes;  // what the client read first after the answer
};

// Connects through a scripted HTTP proxy that answers `answer` (then, when
// `hold` is set, keeps the connection open) and reads the bytes after it.
TunnelOutcome tunnel_through(std::string answer, bool hold = false, std::uint64_t ms = 5000,
                             std::string target = "rendezvous.test:21116") {
    std::string request;
    std::mutex m;
    ScriptedPeer peer([&](int fd) {
        auto head = proxy_peers::read_head(fd);
        {
            std::lock_guard lock(m);
            request = head;
        }
        proxy_peers::write_all(fd, answer);
        if (hold) {
            char c;
            while (::read(fd, &c, 1) > 0) {
            }
        }
    });
    auto p = Proxy::from_url("http://127.0.0.1:" + std::to_string(peer.port()), ms);
    EXPECT_TRUE(p);
    TunnelOutcome out{vex::fail(vex::ErrorKind::Other, "not run"), {}, {}};
    // Sockets belong to the runtime they were made on: connect and read in
    // one run.
    auto body = [&]() -> asio::awaitable<void> {
        out.result = co_await p->connect(target, std::nullopt);
        if (out.result) {
            std::array<std::uint8_t, 64> buf{};
            auto n = co_await out.result->stream->read_some(buf);
            if (n) out.first_bytes.assign(reinterpret_cast<char*>(buf.data()), *n);
            out.result->stream.reset();
        }
    };
    run(body());
    std::lock_guard lock(m);
    out.request = request;
    return out;
}

std::string headers(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "X-H" + std::to_string(i) + ": v\r\n";
    return s;
}

TEST(HttpTunnel, AnswersFromAScriptedProxy) {
    struct Case {
        std::string answer;
        const char* error;  // nullptr: success
    };
    const Case cases[] = {
        {"HTTP/1.1 200 Connection established\r\n\r\nEXTRA", nullptr},
        {"HTTP/1.0 200 OK\r\n\r\nEXTRA", nullptr},
        {"HTTP/1.1 200\r\nProxy-Agent: x\r\n\r\nEXTRA", nullptr},
        {"\r\nHTTP/1.1 200 OK\r\n\r\nEXTRA", nullptr},
        {"HTTP/1.1 200 OK\r\n" + headers(16) + "\r\nEXTRA", nullptr},
        {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n",
         "The HTTP code is not equal 200: 407"},
        // Success other than 200 is no tunnel.
        {"HTTP/1.1 204 No Content\r\n\r\nEXTRA", "The HTTP code is not equal 200: 204"},
        {"HTTP/1.1 200 OK\r\n" + headers(17) + "\r\n", "HTTP parse error: too many headers"},
        {"HTTP/2 200 OK\r\n\r\n", "HTTP parse error: invalid HTTP version"},
        {"HTTP/1.1 2x0 OK\r\n\r\n", "HTTP parse error: invalid response status"},
        {"HTTP/1.1 200 OK\r\nBad Name: v\r\n\r\n", "HTTP parse error: invalid header name"},
        {"HTTP/1.1 200 OK\r\nName: a\x01z\r\n\r\n", "HTTP parse error: invalid header value"},
        {"HTTP/1.1 200 OK\r\nName: v\rx\r\n\r\n", "HTTP parse error: invalid new line"},
        {"\r\n\r\n", "No HTTP code was found in the response"},
        {"HTTP/1.1 200 \xff\xfe\r\n\r\n", "IO Error: stream did not contain valid UTF-8"},
        // Closed after the status line, or with "\n" alone as line end.
        {"HTTP/1.1 200 OK\r\n", "The end of file is reached"},
        {"HTTP/1.1 200 OK\n\n", "The end of file is reached"},
        {"", "The end of file is reached"},
        {"HTTP/1.1 200 OK\r\n" + std::string(4080, 'a'),
         "The maximum response header length is exceeded: 4097"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer.substr(0, 40));
        auto out = tunnel_through(c.answer);
        EXPECT_EQ(out.request, "CONNECT rendezvous.test:21116 HTTP/1.1\r\nHost: rendezvous.test:21116\r\n\r\n");
        if (c.error) {
            ASSERT_FALSE(out.result);
            EXPECT_EQ(out.result.error().message, c.error);
        } else {
            ASSERT_TRUE(out.result) << out.result.error().message;
            EXPECT_EQ(out.first_bytes, "EXTRA");
        }
    }
}

TEST(HttpTunnel, HeadLimitIs4096Bytes) {
    std::string base = "HTTP/1.1 200 OK\r\nX: ";
    std::string exact = base + std::string(4096 - base.size() - 4, 'v') + "\r\n\r\n";
    ASSERT_EQ(exact.size(), 4096u);
    auto ok = tunnel_through(exact + "EXTRA");
    ASSERT_TRUE(ok.result) << ok.result.error().message;
    EXPECT_EQ(ok.first_bytes, "EXTRA");

    std::string over = base + std::string(4097 - base.size() - 4, 'v') + "\r\n\r\n";
    auto bad = tunnel_through(over);
    ASSERT_FALSE(bad.result);
    EXPECT_EQ(bad.result.error().message, "The maximum response header length is exceeded: 4097");
    EXPECT_EQ(bad.result.error().code, 3);
}

TEST(HttpTunnel, EndlessLineFailsAsSoonAsItPassesTheLimit) {
    // The proxy streams one line without end and keeps the connection open:
    // the answer must be refused at 4096 bytes, not read until the time-out.
    std::atomic<std::size_t> sent{0};
    ScriptedPeer peer([&](int fd) {
        proxy_peers::read_head(fd);
        std::string chunk(1024, 'a');
        proxy_peers::write_all(fd, "HTTP/1.1 200 ");
        for (int i = 0; i < 64 * 1024; ++i) {
            if (!proxy_peers::write_all(fd, chunk)) break;
            sent += chunk.size();
        }
    });
    auto p = Proxy::from_url("http://127.0.0.1:" + std::to_string(peer.port()), 60000);
    ASSERT_TRUE(p);
    auto start = std::chrono::steady_clock::now();
    auto r = run(p->connect("h:1", std::nullopt));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, 3) << r.error().message;
    EXPECT_TRUE(r.error().message.starts_with("The maximum response header length is exceeded: "));
    auto length = std::stoul(r.error().message.substr(r.error().message.rfind(' ') + 1));
    EXPECT_GT(length, 4096u);
    EXPECT_LE(length, 4096u + 1024u + 13u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST(HttpTunnel, TimeOutAndTargetErrors) {
    // A proxy that never answers: the runtime's time-out error.
    auto silent = tunnel_through("", true, 200);
    ASSERT_FALSE(silent.result);
    EXPECT_EQ(silent.result.error().message, "deadline has elapsed");

    // A target without a port fails before the proxy is contacted.
    std::atomic<int> accepted{0};
    ScriptedPeer peer([&](int) { ++accepted; });
    auto p = Proxy::from_url("http://127.0.0.1:" + std::to_string(peer.port()), 1000);
    ASSERT_TRUE(p);
    auto r = run(p->connect("no-port", std::nullopt));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "Target parse error: Target address is invalid: invalid address format");
    auto injected = run(p->connect("h\r\nX: y:80", std::nullopt));
    ASSERT_FALSE(injected);
    EXPECT_EQ(injected.error().code, 1);
    EXPECT_EQ(accepted.load(), 0);
}

TEST(ProxyConnect, TraceRecordsNameTheStepsAndTheProxyAddress) {
    // A proxy that closes at once: every kind logs its steps before failing.
    ScriptedPeer peer([](int) {});
    const std::string addr = "127.0.0.1:" + std::to_string(peer.port());
    const struct {
        const char* scheme;
        const char* remote;
    } cases[] = {
        {"http", "Connect to remote http proxy server: "},
        {"https", "Connect to remote https proxy server: "},
        {"socks5", "Connect to remote socket5 proxy server: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scheme);
        auto p = Proxy::from_url(std::string(c.scheme) + "://" + addr, 2000);
        ASSERT_TRUE(p);
        vlog::Capture capture;
        EXPECT_FALSE(run(p->connect("h:1", std::nullopt)));
        auto messages = capture.messages("vex_common::proxy");
        ASSERT_GE(messages.size(), 3u);
        messages.resize(3);
        EXPECT_EQ(messages, (std::vector<std::string>{"Connect to proxy server", "Resolving socket address",
                                                      c.remote + addr}));
    }
}

TEST(HttpTunnel, ConnectsFromTheGivenLocalAddress) {
    ScriptedPeer peer([](int fd) {
        proxy_peers::read_head(fd);
        proxy_peers::write_all(fd, "HTTP/1.1 200 OK\r\n\r\n");
    });
    auto p = Proxy::from_url("http://127.0.0.1:" + std::to_string(peer.port()), 2000);
    ASSERT_TRUE(p);
    std::uint16_t port = proxy_peers::free_port();
    Endpoint local(asio::ip::make_address("127.0.0.1"), port);
    auto local_of = [&](std::optional<Endpoint> from) -> asio::awaitable<vex::Result<Endpoint>> {
        auto r = co_await p->connect("h:1", from);
        if (!r) co_return std::unexpected(r.error());
        co_return r->local_addr;
    };
    auto r = run(local_of(local));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, local);
    auto dflt = run(local_of(std::nullopt));
    ASSERT_TRUE(dflt) << dflt.error().message;
    EXPECT_TRUE(dflt->address().is_v4());
    EXPECT_NE(dflt->port(), 0);
}

}  // namespace

// ---------------------------------------------------------------------------
// Real proxies on loopback

namespace {

using proxy_peers::Tinyproxy;

// Connects through `p` to `target`, sends one frame and reads the answer.
std::string echo_through(const Proxy& p, const std::string& target) {
    auto body = [&]() -> asio::awaitable<std::string> {
        auto c = co_await p.connect(target, std::nullopt);
        if (!c) co_return "error: " + c.error().message;
        tcp::TcpTransport t(std::move(c->stream), c->local_addr);
        std::string payload = "hello";
        auto sent = co_await t.send(tcp::Bytes(payload.begin(), payload.end()));
        if (!sent) co_return "send error: " + sent.error().message;
        auto got = co_await t.receive();
        if (!got || !*got) co_return "no reply";
        co_return std::string((*got)->begin(), (*got)->end());
    };
    return run(body());
}

TEST(RealProxies, TinyproxyConnectWithBasicAuthorization) {
    if (!proxy_peers::have_program("tinyproxy")) GTEST_SKIP() << "tinyproxy not installed";
    ScriptedPeer server(proxy_peers::serve_frames);
    Tinyproxy tp("alice", "s3cret");
    ASSERT_TRUE(tp.ready());
    std::string target = "127.0.0.1:" + std::to_string(server.port());
    std::string at = "127.0.0.1:" + std::to_string(tp.port);

    auto good = Proxy::from_socks5_server({"http://" + at, "alice", "s3cret"}, 5000);
    ASSERT_TRUE(good);
    EXPECT_EQ(echo_through(*good, target), "ack:hello");
    // The same credentials carried in the URL.
    auto in_url = Proxy::from_url("http://alice:s3cret@" + at, 5000);
    ASSERT_TRUE(in_url);
    EXPECT_EQ(echo_through(*in_url, target), "ack:hello");

    auto none = Proxy::from_url("http://" + at, 5000);
    ASSERT_TRUE(none);
    EXPECT_EQ(echo_through(*none, target), "error: The HTTP code is not equal 200: 407");
    auto wrong = Proxy::from_socks5_server({"http://" + at, "alice", "nope"}, 5000);
    ASSERT_TRUE(wrong);
    // tinyproxy turns wrong credentials away with 401.
    EXPECT_EQ(echo_through(*wrong, target), "error: The HTTP code is not equal 200: 401");
}

}  // namespace

// ---------------------------------------------------------------------------
// HTTPS proxies: stunnel in front of tinyproxy, with the trust split between
// the two TLS kinds.

#include "net/tls.h"

namespace {

using proxy_peers::Stunnel;
using proxy_peers::TestPki;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// The stand-in system store is read from one path for the whole process;
// when nothing chose it yet, a file of our own.
const std::string& system_roots_file() {
    static const std::string path = [] {
        if (!std::getenv("NIMBREL_SYSTEM_ROOTS"))
            ::setenv("NIMBREL_SYSTEM_ROOTS",
                     ("/tmp/nimbrel-proxy-test-roots-" + std::to_string(::getpid()) + ".pem").c_str(), 1);
        return tls::system_roots_path();
    }();
    return path;
}

class HttpsProxy : public ::testing::Test {
protected:
    void SetUp() override {
        if (!proxy_peers::have_program("stunnel4") || !proxy_peers::have_program("tinyproxy") ||
            !proxy_peers::have_program("openssl"))
            GTEST_SKIP() << "stunnel4, tinyproxy or openssl not installed";
        if (!system_roots_file().starts_with("/tmp/"))
            GTEST_SKIP() << "the system store stand-in is the real store: " << system_roots_file();
        if (std::filesystem::exists(system_roots_file()))
            saved_roots_ = testing_support::read_file(system_roots_file());
        trusted_.emplace(dir_.path(), "trusted");
        untrusted_.emplace(dir_.path(), "untrusted");
        ASSERT_TRUE(trusted_->ok && untrusted_->ok);
        // The system TLS trusts only `trusted`; the library TLS trusts what
        // SSL_CERT_FILE names (by default neither).
        std::filesystem::copy_file(trusted_->ca, system_roots_file(),
                                   std::filesystem::copy_options::overwrite_existing);
        tls::reload_system_roots_for_test();
        cert_file_.emplace("SSL_CERT_FILE", untrusted_->cert.string());
        tls::reset_tls_cache();
        tls::set_option_lookup([this](std::string_view key) {
            return key == "allow-insecure-tls-fallback" ? insecure_option_ : std::string();
        });
        server_.emplace(proxy_peers::serve_frames);
    }
    void TearDown() override {
        tls::set_option_lookup(nullptr);
        tls::reset_tls_cache();
        if (saved_roots_)
            testing_support::write_file(system_roots_file(), *saved_roots_);
        else if (system_roots_file().starts_with("/tmp/"))
            std::filesystem::remove(system_roots_file());
        tls::reload_system_roots_for_test();
    }

    // tinyproxy (with Basic authorization when a user is given) behind
    // stunnel presenting a certificate of `pki`.
    void start_proxy(const TestPki& pki, const std::string& user = {}, const std::string& pass = {}) {
        tinyproxy_.emplace(user, pass);
        ASSERT_TRUE(tinyproxy_->ready());
        stunnel_.emplace(pki, tinyproxy_->port);
        ASSERT_TRUE(stunnel_->ready());
    }
    std::string url() const { return "https://127.0.0.1:" + std::to_string(stunnel_->port); }
    std::string target() const { return "127.0.0.1:" + std::to_string(server_->port()); }

    std::string connect(const std::string& user = {}, const std::string& pass = {}) {
        auto p = Proxy::from_socks5_server({url(), user, pass}, 5000);
        EXPECT_TRUE(p);
        return echo_through(*p, target());
    }

    // Warning and error records of the proxy module.
    static std::vector<std::string> loud(const vlog::Capture& capture) {
        std::vector<std::string> out;
        for (const auto& r : capture.records())
            if (r.target == "vex_common::proxy" && r.level <= vlog::Level::Warn) out.push_back(r.message);
        return out;
    }

    TempDir dir_;
    std::optional<std::string> saved_roots_;
    std::optional<TestPki> trusted_, untrusted_;
    std::optional<ScopedEnv> cert_file_;
    std::string insecure_option_;
    std::optional<ScriptedPeer> server_;
    std::optional<Tinyproxy> tinyproxy_;
    std::optional<Stunnel> stunnel_;
};

const std::string kW1 = "Falling back to library-tls (accept invalid cert) for HTTPS proxy server.";
const std::string kW2 = "Falling back to system-tls for HTTPS proxy server.";

TEST_F(HttpsProxy, LibraryTlsVerifiedIsTriedFirstAndRemembered) {
    cert_file_.emplace("SSL_CERT_FILE", trusted_->ca.string());
    start_proxy(*trusted_);
    vlog::Capture capture;
    EXPECT_EQ(connect(), "ack:hello");
    EXPECT_TRUE(loud(capture).empty());
    EXPECT_EQ(tls::cached_tls_type(url()), tls::TlsType::LibraryTls);
    EXPECT_EQ(tls::TLS_INSECURE_CACHE().read()->at("127.0.0.1:" + std::to_string(stunnel_->port)), false);
}

TEST_F(HttpsProxy, ProxyTrustedOnlyBySystemTlsFallsBackOnceThenGoesStraightThere) {
    start_proxy(*trusted_);
    vlog::Capture capture;
    EXPECT_EQ(connect(), "ack:hello");
    EXPECT_EQ(loud(capture), std::vector<std::string>{kW2});
    EXPECT_EQ(tls::cached_tls_type(url()), tls::TlsType::SystemTls);
    EXPECT_EQ(tls::TLS_INSECURE_CACHE().read()->at("127.0.0.1:" + std::to_string(stunnel_->port)), false);

    capture.clear();
    EXPECT_EQ(connect(), "ack:hello");
    EXPECT_TRUE(loud(capture).empty());
}

TEST_F(HttpsProxy, InsecureFallbackAcceptsAnUntrustedCertificateWhenAllowed) {
    insecure_option_ = "Y";
    start_proxy(*untrusted_);
    vlog::Capture capture;
    EXPECT_EQ(connect(), "ack:hello");
    EXPECT_EQ(loud(capture), std::vector<std::string>{kW1});
    EXPECT_EQ(tls::cached_tls_type(url()), tls::TlsType::LibraryTls);
    EXPECT_EQ(tls::cached_insecure_fallback(url()), true);

    capture.clear();
    EXPECT_EQ(connect(), "ack:hello");
    EXPECT_TRUE(loud(capture).empty());

    // Without the option nothing unverified is accepted.
    insecure_option_.clear();
    tls::reset_tls_cache();
    capture.clear();
    auto out = connect();
    EXPECT_TRUE(out.starts_with("error: System TLS error: ")) << out;
    EXPECT_EQ(loud(capture), std::vector<std::string>{kW2});
    EXPECT_FALSE(tls::cached_tls_type(url()));
}

TEST_F(HttpsProxy, CachedLibraryTlsThatFailsEndsWithOneErrorRecord) {
    start_proxy(*untrusted_);
    tls::remember_tls_type(url(), tls::TlsType::LibraryTls, false);
    vlog::Capture capture;
    auto out = connect();
    EXPECT_TRUE(out.starts_with("error: IO Error: ")) << out;
    auto records = loud(capture);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0].starts_with("Failed to connect to HTTPS proxy server with library-tls: IoError("))
        << records[0];
    EXPECT_TRUE(records[0].ends_with(").")) << records[0];
    // Option "Y" with no flag cached: verifying, W1, accepting any: works.
    insecure_option_ = "Y";
    tls::TLS_INSECURE_CACHE().write()->clear();
    capture.clear();
    EXPECT_EQ(connect(), "ack:hello");
    EXPECT_EQ(loud(capture), std::vector<std::string>{kW1});
}

TEST_F(HttpsProxy, ProxyAnswering407RunsTheWholeChain) {
    cert_file_.emplace("SSL_CERT_FILE", trusted_->ca.string());
    start_proxy(*trusted_, "alice", "s3cret");
    vlog::Capture capture;
    EXPECT_EQ(connect(), "error: The HTTP code is not equal 200: 407");
    EXPECT_EQ(loud(capture), std::vector<std::string>{kW2});
    EXPECT_FALSE(tls::cached_tls_type(url()));

    insecure_option_ = "Y";
    capture.clear();
    EXPECT_EQ(connect(), "error: The HTTP code is not equal 200: 407");
    EXPECT_EQ(loud(capture), (std::vector<std::string>{kW1, kW2}));
    EXPECT_FALSE(tls::cached_tls_type(url()));

    // LibraryTls known but no flag: verifying, W1, accepting any, then E.
    tls::remember_tls_type(url(), tls::TlsType::LibraryTls, false);
    tls::TLS_INSECURE_CACHE().write()->clear();
    capture.clear();
    EXPECT_EQ(connect(), "error: The HTTP code is not equal 200: 407");
    EXPECT_EQ(loud(capture),
              (std::vector<std::string>{kW1, "Failed to connect to HTTPS proxy server with library-tls: "
                                             "HttpCode200(407)."}));

    capture.clear();
    EXPECT_EQ(connect("alice", "s3cret"), "ack:hello");
    EXPECT_TRUE(loud(capture).empty());
}

TEST_F(HttpsProxy, FallbackWhoseTcpConnectFailsEndsTheChain) {
    // A proxy that drops its first connection and then stops listening.
    std::uint16_t port = 0;
    int listener = proxy_peers::listen_loopback(port);
    std::thread once([listener] {
        int fd = ::accept(listener, nullptr, nullptr);
        ::close(listener);
        if (fd >= 0) ::close(fd);
    });
    auto p = Proxy::from_url("https://127.0.0.1:" + std::to_string(port), 5000);
    ASSERT_TRUE(p);
    vlog::Capture capture;
    auto out = echo_through(*p, target());
    once.join();
    EXPECT_EQ(out, "error: Connection refused");
    EXPECT_EQ(loud(capture), std::vector<std::string>{kW2});
}

TEST_F(HttpsProxy, CachedKindsDecideTheFirstAttempt) {
    start_proxy(*trusted_);
    tls::remember_tls_type(url(), tls::TlsType::SystemTls, false);
    vlog::Capture capture;
    EXPECT_EQ(connect(), "ack:hello");
    EXPECT_TRUE(loud(capture).empty());

    tls::remember_tls_type(url(), tls::TlsType::Plain, false);
    EXPECT_EQ(connect(), "error: Unreachable, TlsType::Plain in HTTPS proxy");
}

TEST_F(HttpsProxy, TlsStageTimeOutEndsTheChainAtOnce) {
    std::atomic<int> accepted{0};
    ScriptedPeer silent([&](int fd) {
        ++accepted;
        char c;
        while (::read(fd, &c, 1) > 0) {
        }
    });
    auto p = Proxy::from_url("https://127.0.0.1:" + std::to_string(silent.port()), 300);
    ASSERT_TRUE(p);
    vlog::Capture capture;
    EXPECT_EQ(echo_through(*p, target()), "error: deadline has elapsed");
    EXPECT_TRUE(loud(capture).empty());
    EXPECT_EQ(accepted.load(), 1);
}

TEST_F(HttpsProxy, InvalidDnsNameFailsTheLibraryAttemptAndFallsBack) {
    start_proxy(*trusted_);
    Proxy p;
    p.scheme = HttpsScheme{"bad_name-:" + std::to_string(stunnel_->port), std::nullopt};
    p.ms_timeout = 5000;
    Endpoint addr(asio::ip::make_address("127.0.0.1"), stunnel_->port);
    auto target_ep = parse_target(target());
    ASSERT_TRUE(target_ep);
    vlog::Capture capture;
    auto body = [&]() -> asio::awaitable<vex::Result<bool>> {
        auto local = Endpoint(asio::ip::make_address("0.0.0.0"), 0);
        auto c = co_await connect_proxy_server(local, addr, 5000);
        if (!c) co_return std::unexpected(c.error());
        auto s = co_await p.connect_https(std::move(*c), local, addr, *target_ep);
        if (!s) co_return std::unexpected(s.error());
        co_return true;
    };
    auto r = run(body());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("System TLS error: ")) << r.error().message;
    EXPECT_EQ(loud(capture), std::vector<std::string>{kW2});

    // The library attempt alone gives the resolution error.
    tls::remember_tls_type("https://" + p.server_address(), tls::TlsType::LibraryTls, false);
    capture.clear();
    r = run(body());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "The proxy address resolution failed: invalid dns name");
    auto records = loud(capture);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0], "Failed to connect to HTTPS proxy server with library-tls: "
                          "AddressResolutionFailed(\"invalid dns name\").");
}

}  // namespace
