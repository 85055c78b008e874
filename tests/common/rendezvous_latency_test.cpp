/*
 * Exercises common::test_rendezvous_servers against servers played by loopback peers: a bare
 * listener for plain TCP, websocket peers that answer the upgrade, tinyproxy and microsocks for
 * proxied probes, and refused ports for servers that cannot be reached. Each test writes the
 * server list through use_servers and runs the probe once. It then checks the server stored in
 * config2, the update lines logged meanwhile, and that max_server_latency reads 0 afterwards.
 * Probe hooks shorten the per-server timeout, and ConcurrentPeer lets one held answer wait without
 * delaying other connections.
 */
#include "common/rendezvous_latency.h"

#include <cstdlib>
#include <memory>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <gtest/gtest.h>

#include "base/log.h"
#include "config/options.h"
#include "config/proxy_settings.h"
#include "probe_env.h"
#include "support/wait.h"
#include "vex_common/net/proxy_peers/peers.h"

namespace {

using namespace probe_test;
using proxy_peers::read_head;
using proxy_peers::write_all;

// Serves every connection on a thread of its own, so slow answers do not
// hold up fast ones.
class ConcurrentPeer {
public:
    // The listening socket is opened before the accept thread starts, so port() is valid once
    // construction returns and a client may connect at once.
    explicit ConcurrentPeer(std::function<void(int fd)> serve) : serve_(std::move(serve)) {
        fd_ = proxy_peers::listen_loopback(port_);
        accept_ = std::thread([this] {
            while (true) {
                // Blocks until a client connects or the destructor's shutdown makes the call fail.
                int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                // Any accept error ends the loop. Once stop_ is set, a connection accepted in the
                // race is closed unanswered.
                if (fd < 0 || stop_) {
                    if (fd >= 0) ::close(fd);
                    return;
                }
                // workers_ is shared with the destructor, which joins the workers under the same
                // lock.
                std::lock_guard lock(mutex_);
                workers_.emplace_back([this, fd] {
                    serve_(fd);
                    // Until the client closes.
                    char c;
                    // Keeps the connection open after serve_ answers, until the peer closes or
                    // errors, so the probe sees no early EOF; each worker thread lives as long as
                    // its client's connection.
                    while (::read(fd, &c, 1) > 0) {
                    }
                    ::close(fd);
                });
            }
        });
    }
    // Order matters. Shutting down the listener wakes the blocked accept4, and joining the accept
    // thread ensures no worker is added afterwards. Only then are the workers joined, and each
    // join waits for its client to close.
    ~ConcurrentPeer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        accept_.join();
        std::lock_guard lock(mutex_);
        for (auto& w : workers_) w.join();
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }

private:
    std::function<void(int)> serve_;
    // Listening socket on a loopback port; listen_loopback writes that port into port_.
    int fd_ = -1;
    std::uint16_t port_ = 0;
    // Read by the accept thread without the mutex, hence atomic.
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::thread> workers_;
    std::thread accept_;
};

// Sizes the buffer for four characters per three input bytes plus the NUL that EVP_EncodeBlock
// writes, then trims to the returned length, which excludes that NUL; a 20-byte SHA-1 digest gives
// a 29-byte buffer cut to 28 characters.
std::string base64(const unsigned char* data, int n) {
    std::string out(4 * ((n + 2) / 3) + 1, '\0');
    out.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, n)));
    return out;
}

// Completes a websocket handshake after `delay`.
void websocket_handshake(int fd, std::chrono::milliseconds delay) {
    const std::string head = read_head(fd);
    // A request without the key header gets no answer at all.
    auto at = head.find("Sec-WebSocket-Key: ");
    if (at == std::string::npos) return;
    // 19 is the length of "Sec-WebSocket-Key: "; the value runs up to that header's CRLF.
    const std::string key = head.substr(at + 19, head.find("\r\n", at) - at - 19);
    // The accept value is the base64 of the SHA-1 of the client key joined with the fixed
    // websocket GUID.
    const std::string joined = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
    // The delay falls after the digest and before the 101 answer, so a caller can make the
    // handshake finish late.
    std::this_thread::sleep_for(delay);
    write_all(fd, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Accept: " + base64(digest, SHA_DIGEST_LENGTH) + "\r\n\r\n");
}

std::string loopback(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

class LatencyTest : public ProbeEnv {
protected:
    // Joins the list with commas, e.g. {"a:1","b:2"} becomes "a:1,b:2", and asserts that the
    // option reads back as the same list in the same order.
    static void use_servers(const std::vector<std::string>& servers) {
        std::string list;
        for (const auto& s : servers) list += (list.empty() ? "" : ",") + s;
        config::store_option("rendezvous-servers", list);
        config::store_serial(4);
        ASSERT_EQ(config::rendezvous_servers(), servers);
    }
    // Keeps the server named in each update log line by dropping the 38-character "Update
    // rendezvous_server in config to " prefix; an empty result means no update was logged.
    static std::vector<std::string> updates(const vlog::Capture& capture) {
        std::vector<std::string> out;
        for (const auto& m : capture.messages())
            if (m.starts_with("Update rendezvous_server in config to ")) out.push_back(m.substr(38));
        return out;
    }
    // Takes a fresh config2 snapshot on each call, so it sees what the probe stored.
    static std::string stored_server() { return config::config2_snapshot().rendezvous_server; }
};

TEST_F(LatencyTest, FewerThanTwoServersMeasureNothing) {
    // A latency recorded beforehand must survive untouched, since nothing is measured or reset in
    // this case.
    config::SERVER_LATENCIES().lock()->emplace("earlier", 5);
    // The built-in default alone: not even looked up.
    common::test_rendezvous_servers();
    EXPECT_EQ(config::max_server_latency(), 5);
    EXPECT_EQ(stored_server(), "");
}

TEST_F(LatencyTest, TheReachableServerIsChosenOverEveryConnectionKind) {
    std::uint16_t tcp_port = 0;
    // Nothing ever accepts on this listener; the kernel completes connections into its backlog,
    // which is all the plain TCP probe needs.
    const int listener = proxy_peers::listen_loopback(tcp_port);
    // The websocket rule puts an IPv4 server's websocket on its port + 2.
    proxy_peers::ScriptedPeer ws([](int fd) { websocket_handshake(fd, 0ms); });
    // Takes the handshake request and never answers it. Not the other
    // websocket's neighbour, whose port the rule would shift by 3.
    std::unique_ptr<ConcurrentPeer> silent_ws;
    do silent_ws = std::make_unique<ConcurrentPeer>([](int fd) { read_head(fd); });
    while (std::abs(silent_ws->port() - ws.port()) == 1);
    proxy_peers::Tinyproxy tinyproxy;
    proxy_peers::Microsocks microsocks;
    ASSERT_TRUE(tinyproxy.ready());
    ASSERT_TRUE(microsocks.ready());

    struct Case {
        const char* name;
        std::string reachable;
        std::optional<std::string> proxy;
        bool websocket;
        // The server that loses; an unreachable port when unset.
        std::optional<std::string> other{};
    } cases[] = {
        {"plain TCP", loopback(tcp_port), std::nullopt, false},
        {"websocket", loopback(static_cast<std::uint16_t>(ws.port() - 2)), std::nullopt, true},
        {"websocket beside a silent one", loopback(static_cast<std::uint16_t>(ws.port() - 2)), std::nullopt, true,
         loopback(static_cast<std::uint16_t>(silent_ws->port() - 2))},
        {"HTTP proxy", loopback(tcp_port), "http://127.0.0.1:" + std::to_string(tinyproxy.port), false},
        {"SOCKS5 proxy", loopback(tcp_port), "socks5://127.0.0.1:" + std::to_string(microsocks.port), false},
    };
    // The silent server is given up on after this, not the standard 18 s.
    auto hooks = probe_hooks();
    hooks.server_timeout = 3s;
    common::set_probe_hooks_for_test(hooks);
    for (const auto& c : cases) {
        // Clears config2 so that each case's stored server and update come from its own run.
        config::replace_config2({});
        // Refused on its port and on its websocket port. Not the reachable
        // port's neighbour, which the websocket rule treats apart.
        auto unreachable = std::make_unique<proxy_peers::RefusedPort>(2);
        while (unreachable->port() + 1 == tcp_port || unreachable->port() + 3 == ws.port())
            unreachable = std::make_unique<proxy_peers::RefusedPort>(2);
        // The losing server is listed first and the reachable one second.
        use_servers({c.other.value_or(unreachable->address()), c.reachable});
        // In a proxy case every probe goes through tinyproxy or microsocks, while the target is
        // still the plain TCP listener.
        if (c.proxy) config::store_socks_proxy(config::Socks5Server{*c.proxy, "", ""});
        if (c.websocket) config::store_option("allow-websocket", "Y");
        // A fresh capture for each case, so updates() sees only this run's log lines.
        vlog::Capture capture;
        common::test_rendezvous_servers();
        EXPECT_EQ(stored_server(), c.reachable) << c.name;
        // Exactly one update line, naming the reachable server.
        EXPECT_EQ(updates(capture), std::vector<std::string>{c.reachable}) << c.name;
        // Emptied at the end.
        EXPECT_EQ(config::max_server_latency(), 0) << c.name;
    }
    // Shows that the websocket cases really reached the handshake peer.
    EXPECT_GE(ws.accepted(), 1);
    ::close(listener);
}

TEST_F(LatencyTest, NoServerReachedChangesNothing) {
    config::store_option("custom-rendezvous-server", "");
    // Both servers refuse connections, so no latency is recorded and the stored server stays
    // empty.
    const proxy_peers::RefusedPort first, second;
    use_servers({first.address(), second.address()});
    vlog::Capture capture;
    common::test_rendezvous_servers();
    EXPECT_EQ(stored_server(), "");
    EXPECT_TRUE(updates(capture).empty());
    EXPECT_EQ(config::max_server_latency(), 0);
}

TEST_F(LatencyTest, TheFastestServerWins) {
    // A proxy that answers CONNECT to the slow target after a pause. The
    // targets need not exist: the connection ends at the proxy's answer.
    const std::string slow = "127.0.0.1:1001";
    const std::string fast = "127.0.0.1:1003";
    std::atomic<std::int64_t> during{0};
    // Each CONNECT is served on its own thread, so the fast target's reply goes out while the slow
    // one is still held.
    ConcurrentPeer proxy([&](int fd) {
        const std::string head = read_head(fd);
        // Picks out the slow target by its address in the CONNECT request head.
        if (head.find(slow) != std::string::npos) {
            // Answers only once the fast one is recorded.
            testing_support::wait_until([] { return config::max_server_latency() > 0; });
            // Captures the table's value while the slow probe is still unanswered.
            during = config::max_server_latency();
        }
        write_all(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
    });
    config::store_socks_proxy(config::Socks5Server{"http://127.0.0.1:" + std::to_string(proxy.port()), "", ""});
    use_servers({slow, fast});
    vlog::Capture capture;
    common::test_rendezvous_servers();
    EXPECT_EQ(stored_server(), fast);
    EXPECT_EQ(updates(capture), std::vector<std::string>{fast});
    // The latency table held a positive value mid-run, yet reads 0 once the probe returns.
    EXPECT_GT(during.load(), 0);
    EXPECT_EQ(config::max_server_latency(), 0);
}

}  // namespace
