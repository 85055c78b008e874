// The network probes in the real service: the NAT-type test against a
// scripted rendezvous server, the public IPv6 probe against scripted STUN
// servers, and the rendezvous latency test. The service runs on the real
// clock, so only the short retry waits (1 s, then 3 s) are run here.
#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <toml++/toml.h>

#include "base/fd.h"
#include "common/nat_test.h"
#include "service/harness.h"
#include "support/rendezvous_peer.h"
#include "support/stun_peer.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "vex_common/net/proxy_peers/peers.h"

namespace {

using namespace service_harness;
using testing_support::RendezvousPeer;
using testing_support::StunBytes;
using testing_support::StunPeer;
using Answer = RendezvousPeer::Answer;
using Reply = StunPeer::Reply;
using testing_support::wait_until;

// Scripted STUN answer to request `r`: one reply whose address is 2001:db8::1 port 4242. The IPv6
// probe accepts it and logs the address with port 0, as the found-address check below expects.
std::vector<Reply> good(const StunBytes& r) {
    const auto addr = testing_support::ipv6_bytes("2001:db8::1");
    return {{testing_support::stun_message(0x0101, r, {{0x0020, testing_support::stun_address(r, addr, 4242, true)}})}};
}
std::vector<Reply> ipv4(const StunBytes& r) {
    return {{testing_support::stun_message(0x0101, r, {{0x0020, testing_support::stun_address(r, {192, 0, 2, 9}, 7, true)}})}};
}

// Pastes keys and values into the frame unescaped, so they must hold no quote or backslash.
// {{"a","b"},{"c","d"}} gives {"t":"Options","c":{"a":"b","c":"d"}}, and an empty list gives
// {"t":"Options","c":{}}.
std::string options_json(const std::vector<std::pair<std::string, std::string>>& options) {
    std::string body;
    for (const auto& [k, v] : options) body += (body.empty() ? "\"" : ",\"") + k + "\":\"" + v + "\"";
    return R"({"t":"Options","c":{)" + body + "}}";
}

// Seconds since midnight of a log line's time stamp.
double stamp(const std::string& line) {
    // Reads fixed columns of the "[YYYY-mm-dd HH:MM:SS.ffffff" stamp: hours at 12, minutes at 15,
    // and seconds with six decimals at 18 for nine characters. A stamp of 10:02:03.500000 gives
    // 36000 + 120 + 3.5 = 36123.5. A difference across midnight comes out negative.
    return std::stoi(line.substr(12, 2)) * 3600.0 + std::stoi(line.substr(15, 2)) * 60.0 + std::stod(line.substr(18, 9));
}

// Each test starts the service with its STUN endpoints taken from the environment and keeps one
// connection in `client_`. Results are judged from config file "2" and the log.
class ProbesTest : public ServiceHarness {
protected:
    // Starts with websockets allowed (direct UDP off) and the given STUN
    // endpoints, so an option map without "allow-websocket" flips the state.
    void start_service(const std::string& stun_servers, bool websocket_first = true) {
        // With `websocket_first` false, a config file the test wrote beforehand is left as it is.
        // The proxy test relies on this.
        if (websocket_first) {
            std::filesystem::create_directories(config_path("2").parent_path());
            testing_support::write_file(config_path("2"), "[options]\nallow-websocket = 'Y'\n");
        }
        StartOptions options;
        // Debug logging, since the tests read the probes' messages from the log.
        options.env["NIMBREL_LOG"] = "debug";
        options.env["NIMBREL_STUN_SERVERS"] = stun_servers;
        start_ready(options);
        // Opened only after start-up; `send_options` and the Socks test use it.
        client_ = connect();
    }
    void send_options(const std::vector<std::pair<std::string, std::string>>& options) {
        // Each Options frame is answered with an Options frame whose content is null. Asserting
        // this also keeps requests and replies in step on the shared connection.
        ASSERT_TRUE(client_->send_frame(options_json(options)));
        ASSERT_EQ(client_->read_frame(), R"({"t":"Options","c":null})");
    }
    bool config_has(const std::string& text) {
        // Polls for up to 15 s because the probes write the file some time after the Options
        // reply.
        return wait_until([&] { return read_config("2").find(text) != std::string::npos; }, 15000ms);
    }
    // The value of an entry of the file's [options] table, when it is there.
    std::optional<std::string> stored_option(const std::string& key) const {
        try {
            // The node view yields nullopt when [options] or the key is absent or the value is not
            // a string. A file caught mid-write fails to parse and also gives nullopt, so callers
            // poll.
            return toml::parse(read_config("2"))["options"][key].value<std::string>();
        } catch (const toml::parse_error&) {
            return std::nullopt;
        }
    }
    // Matches on the message part of each line but returns whole lines, so `stamp` can still read
    // their time stamps.
    std::vector<std::string> messages(std::string_view prefix) const {
        std::vector<std::string> out;
        for (const auto& l : log_lines())
            if (log_message(l).starts_with(prefix)) out.push_back(l);
        return out;
    }

    // Optional because a `RawClient` exists only once the service has started. Set by
    // `start_service`, or directly in the bound test.
    std::optional<RawClient> client_;
};

TEST_F(ProbesTest, EqualPortsStoreType1WithTheServerListAndSerial) {
    StunPeer stun([](auto& r, int) { return ipv4(r); });
    // The peer's first argument is left empty for both listeners, so both answers carry the same
    // port. The second argument brings serial 9 and a two-server list to be stored.
    RendezvousPeer peer([](int) { return Answer::reply(std::nullopt, {9, {"a.example", "b.example:21116"}}); });
    start_service(stun.address());
    send_options({{"custom-rendezvous-server", peer.address()}});
    // Equal ports classify as ASYMMETRIC, which is stored as nat_type = 1.
    ASSERT_TRUE(wait_log("Tested nat type: ASYMMETRIC in ", 15000ms));
    EXPECT_TRUE(config_has("nat_type = 1"));
    EXPECT_TRUE(config_has("serial = 9"));
    EXPECT_TRUE(config_has("a.example,b.example:21116"));
    // The probe reaches the peer over loopback, so the stored local address is 127.0.0.1. The
    // streamed text shows what was found instead.
    EXPECT_TRUE(wait_until([&] { return stored_option("local-ip-addr") == "127.0.0.1"; }, 15000ms))
        << stored_option("local-ip-addr").value_or("<none>");
    // One response per probe connection. Each of the peer's two listeners, indexed 0 and 1,
    // accepted exactly one.
    EXPECT_EQ(messages("Got nat response from ").size(), 2u);
    EXPECT_EQ(peer.accepted(0), 1);
    EXPECT_EQ(peer.accepted(1), 1);
}

TEST_F(ProbesTest, DifferentPortsStoreType2) {
    StunPeer stun([](auto& r, int) { return ipv4(r); });
    // The listeners answer 6000 and 6001. Differing ports give SYMMETRIC, stored as nat_type = 2.
    RendezvousPeer peer([](int which) { return Answer::reply(6000 + which); });
    start_service(stun.address());
    send_options({{"custom-rendezvous-server", peer.address()}});
    ASSERT_TRUE(wait_log("Tested nat type: SYMMETRIC in ", 15000ms));
    EXPECT_TRUE(config_has("nat_type = 2"));
}

TEST_F(ProbesTest, RetriesAfterOneThenThreeSeconds) {
    StunPeer stun([](auto& r, int) { return ipv4(r); });
    // Connections to this address are refused, so every NAT attempt fails at once.
    const proxy_peers::RefusedPort refused;
    const auto unreachable = refused.address();
    start_service(stun.address());
    send_options({{"custom-rendezvous-server", unreachable}});
    // Three "test nat: " lines mean the first failure plus two retries. 20 s covers the 1 s and 3
    // s waits with room to spare.
    ASSERT_TRUE(wait_until([&] { return messages("test nat: ").size() >= 3; }, 20000ms));
    const auto lines = messages("test nat: ");
    EXPECT_TRUE(log_message(lines[0]).starts_with("test nat: Failed to connect to " + unreachable)) << lines[0];
    // The gaps between attempts must fall in [1, 3) and then [3, 7) seconds. The upper limits
    // leave slack for scheduling.
    const double first = stamp(lines[1]) - stamp(lines[0]);
    const double second = stamp(lines[2]) - stamp(lines[1]);
    EXPECT_GE(first, 1.0);
    EXPECT_LT(first, 3.0);
    EXPECT_GE(second, 3.0);
    EXPECT_LT(second, 7.0);
    // Every attempt, retries included, logs "Testing nat ..." once, so the two counts match.
    EXPECT_EQ(messages("Testing nat ...").size(), lines.size());
}

TEST_F(ProbesTest, WebsocketsStoreType2WithoutConnecting) {
    StunPeer stun([](auto& r, int) { return ipv4(r); });
    RendezvousPeer peer([](int) { return Answer::reply(); });
    start_service(stun.address(), false);
    // Turning websockets on stores nat_type = 2 directly. No "Testing nat ..." line appears and
    // neither listener accepts a connection.
    send_options({{"allow-websocket", "Y"}, {"custom-rendezvous-server", peer.address()}});
    EXPECT_TRUE(config_has("nat_type = 2"));
    EXPECT_TRUE(messages("Testing nat ...").empty());
    EXPECT_EQ(peer.accepted(0) + peer.accepted(1), 0);
}

TEST_F(ProbesTest, AProxyStoresType2WithoutConnecting) {
    StunPeer stun([](auto& r, int) { return ipv4(r); });
    RendezvousPeer peer([](int) { return Answer::reply(); });
    std::filesystem::create_directories(config_path("2").parent_path());
    // The custom server is already in the file, so the Socks frame is the only change the service
    // sees.
    testing_support::write_file(config_path("2"), "[options]\ncustom-rendezvous-server = '" + peer.address() + "'\n");
    start_service(stun.address(), false);
    // A SOCKS5 proxy on loopback port 1. This frame's reply is never read; only the config and the
    // log are checked.
    ASSERT_TRUE(client_->send_frame(R"({"t":"Socks","c":{"proxy":"socks5://127.0.0.1:1","username":"","password":""}})"));
    EXPECT_TRUE(config_has("nat_type = 2"));
    EXPECT_TRUE(wait_log("socks updated"));
    EXPECT_TRUE(messages("Testing nat ...").empty());
    EXPECT_EQ(peer.accepted(0) + peer.accepted(1), 0);
}

TEST_F(ProbesTest, PublicIpv6ResendRaceAndTheSixtySecondRule) {
    // The first answers only the resent request, the second with an IPv4
    // address, the third never.
    StunPeer resend([](auto& r, int i) { return i == 0 ? std::vector<Reply>{} : good(r); });
    StunPeer mapped_v4([](auto& r, int) { return ipv4(r); });
    StunPeer silent([](auto&, int) { return std::vector<Reply>{}; });
    RendezvousPeer peer([](int) { return Answer::reply(); });
    // Three STUN servers in this order, with direct UDP initially on (no preset file).
    start_service(resend.address() + "," + mapped_v4.address() + "," + silent.address(), false);

    // Websockets on: direct UDP turns off, both probes start.
    send_options({{"allow-websocket", "Y"}, {"custom-rendezvous-server", peer.address()}});
    // The logged address has port 0 although the reply carried 4242. Two requests reached
    // `resend`: the first and its resend.
    ASSERT_TRUE(wait_log("Found public IPv6 address via STUN server " + resend.address() + ": [2001:db8::1]:0", 15000ms));
    EXPECT_EQ(resend.requests().size(), 2u);
    // The other two servers fail, but no failure line is logged once one server has succeeded.
    EXPECT_EQ(messages("Failed to get public IPv6 address: ").size(), 0u);

    // Off again within 60 seconds: the NAT test runs, the IPv6 probe does not.
    send_options({{"custom-rendezvous-server", peer.address()}});
    ASSERT_TRUE(wait_log("Tested nat type: ASYMMETRIC in ", 15000ms));
    // Still one "Found" line, and no new request reached `resend`: the second round of probing ran
    // the NAT test only.
    EXPECT_EQ(messages("Found public IPv6 address").size(), 1u);
    EXPECT_EQ(resend.requests().size(), 2u);
    EXPECT_EQ(mapped_v4.requests().size(), 1u);
}

TEST_F(ProbesTest, PublicIpv6FailureIsLogged) {
    StunPeer a([](auto& r, int) { return ipv4(r); });
    StunPeer b([](auto& r, int) { return ipv4(r); });
    // Both servers answer with an IPv4 address, so the probe has nothing to accept.
    start_service(a.address() + "," + b.address(), false);
    send_options({{"allow-websocket", "Y"}, {"custom-rendezvous-server", "127.0.0.1:9"}});
    ASSERT_TRUE(wait_log("Failed to get public IPv6 address: STUN server returned non-IPv6 address: 192.0.2.9:7"));
    EXPECT_TRUE(messages("Found public IPv6 address").empty());
}

TEST_F(ProbesTest, LatencyTestSwitchesToTheReachableServer) {
    std::uint16_t port = 0;
    // This listener is never accepted from; the kernel's queue completing connections is enough to
    // make it reachable.
    const int listener = proxy_peers::listen_loopback(port);
    const std::string reachable = "127.0.0.1:" + std::to_string(port);
    const proxy_peers::RefusedPort refused;
    const std::string unreachable = refused.address();
    std::filesystem::create_directories(config_path("2").parent_path());
    // The refused address is listed first, so choosing the reachable one proves the latency test
    // ranks the list rather than keeping its order.
    testing_support::write_file(config_path("2"), "serial = 4\n[options]\nrendezvous-servers = '" + unreachable + "," +
                                                      reachable + "'\n");
    StartOptions options;
    options.env["NIMBREL_LOG"] = "debug";
    start_ready(options);
    auto client = connect();
    ASSERT_TRUE(client.send_frame(R"({"t":"TestRendezvousServer"})"));
    // Either TOML quoting of the written value is accepted.
    EXPECT_TRUE(config_has("rendezvous_server = '" + reachable + "'") ||
                config_has("rendezvous_server = \"" + reachable + "\""));
    EXPECT_TRUE(wait_log("Update rendezvous_server in config to " + reachable));
    ::close(listener);
}

// A hostile rendezvous server sends thousands of servers, as many entries or
// as one entry joined with commas: the bound is stored, and the latency test
// over it connects that many times, under a descriptor limit far below the
// list's length.
struct ListShape {
    // Used for the instance names and by `PrintTo`.
    const char* name;
    // How many copies of the listener's address the peer sends.
    std::size_t servers;
    // True: the copies are joined with commas into a single list entry.
    bool one_entry;
};
// Lets GoogleTest print a parameter by its name instead of by its bytes.
void PrintTo(const ListShape& s, std::ostream* os) { *os << s.name; }

class ServerListBoundTest : public ProbesTest, public ::testing::WithParamInterface<ListShape> {};

TEST_P(ServerListBoundTest, AServerListFromTheNetworkIsBoundedAndSoIsItsLatencyTest) {
    // The expected log text below names 64, so this test matches only while the bound is 64.
    constexpr std::size_t kBound = common::kMaxServerListUpdate;
    const ListShape shape = GetParam();
    std::uint16_t port = 0;
    const vex::UniqueFd listener(proxy_peers::listen_loopback(port));
    // Room for every connection the service makes, so none is refused or
    // held back; they are counted from the queue.
    ASSERT_EQ(::listen(listener.get(), 1024), 0);
    // Non-blocking, so `accept4` in `drain` returns -1 once the queue is empty instead of waiting.
    ASSERT_EQ(::fcntl(listener.get(), F_SETFL, O_NONBLOCK), 0);
    const std::string listed = "127.0.0.1:" + std::to_string(port);
    std::vector<std::string> sent(shape.servers, listed);
    if (shape.one_entry) {
        std::string joined;
        // Three copies of "a" become the single entry "a,a,a".
        for (const auto& s : sent) joined += (joined.empty() ? "" : ",") + s;
        sent = {joined};
    }
    // Only the first reply carries the list, so one update is cut.
    RendezvousPeer peer([&](int which) { return which == 0 ? Answer::reply(std::nullopt, {9, sent}) : Answer::reply(); });
    // The stored server, not a custom one: a custom server would be the only
    // candidate of the latency test.
    std::filesystem::create_directories(config_path("2").parent_path());
    testing_support::write_file(config_path("2"), "rendezvous_server = '" + peer.address() +
                                                      "'\n[options]\nallow-websocket = 'Y'\n");
    StartOptions options;
    options.env["NIMBREL_LOG"] = "debug";
    // 256 descriptors, far fewer than the 3000 or 5000 servers sent.
    options.open_files_limit = 256;
    start_ready(options);
    client_ = connect();
    // An empty map turns off the preset allow-websocket, so the NAT test runs against the stored
    // server.
    send_options({});
    ASSERT_TRUE(wait_log("Tested nat type: ASYMMETRIC in ", 15000ms));
    ASSERT_TRUE(config_has("serial = 9"));
    const auto stored = stored_option("rendezvous-servers").value_or("");
    // 64 entries are joined by 63 commas. Every entry was the listener's address, so the list
    // starts with it.
    EXPECT_EQ(std::count(stored.begin(), stored.end(), ','), kBound - 1);
    EXPECT_TRUE(stored.starts_with(listed + ",")) << stored.substr(0, 40);
    EXPECT_EQ(messages("Server list update ").size(), 1u);
    // For the one-entry shape the logged count is 3000, not 1, so the joined entry is split before
    // the bound applies.
    EXPECT_EQ(messages("Server list update holds " + std::to_string(shape.servers) + " servers; keeping the first 64")
                  .size(),
              1u);

    ASSERT_TRUE(client_->send_frame(R"({"t":"TestRendezvousServer"})"));
    ASSERT_TRUE(wait_log("Update rendezvous_server in config to " + listed, 20000ms));
    // The table is emptied once every connection has ended.
    ASSERT_TRUE(wait_until(
        [&] {
            // Polls until OnlineStatus answers [0,false], which the existing comment ties to all
            // connections having ended.
            return client_->send_frame(R"({"t":"OnlineStatus","c":null})") &&
                   client_->read_frame() == R"({"t":"OnlineStatus","c":[0,false]})";
        },
        20000ms));
    std::size_t connections = 0;
    auto drain = [&] {
        while (true) {
            // Each connection is accepted only to be counted and closed. The loop ends at the
            // first error, which includes an empty queue.
            const int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            ::close(fd);
            ++connections;
        }
    };
    // The comma operator drains first, then compares.
    EXPECT_TRUE(wait_until([&] { return drain(), connections >= kBound; }, 5000ms));
    // One last drain after the bound was reached, so any extra connection makes the equality fail.
    drain();
    EXPECT_EQ(connections, kBound);
    const auto lines = log_lines();
    // No descriptor exhaustion was logged anywhere in the run.
    EXPECT_TRUE(std::none_of(lines.begin(), lines.end(),
                             [](const auto& l) { return l.find("Too many open files") != std::string::npos; }));
}

// Names each instance from its `ListShape`, giving ManyEntries and OneEntryOfManyServers.
INSTANTIATE_TEST_SUITE_P(Shapes, ServerListBoundTest,
                         ::testing::Values(ListShape{"ManyEntries", 5000, false},
                                           ListShape{"OneEntryOfManyServers", 3000, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
