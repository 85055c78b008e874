/*
 * Tests the NAT-type probe and the thread around it. common::probe_nat_type connects to two
 * targets of a scripted RendezvousPeer and stores a type: 1 when both report the same port, 2 when
 * they differ. It also stores the local address and takes over a server list and serial from the
 * first reply. common::nat_test_thread wraps the probe in a retry loop with growing waits. The
 * loop is skipped or ends early on a stored type, a proxy, websockets or the main IPC path's
 * answer. Each case points the probe at its peer through the custom-rendezvous-server option.
 */
#include "common/nat_test.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "base/log.h"
#include "config/options.h"
#include "config/paths.h"
#include "ipc/fetch_socks.h"
#include "support/frames.h"
#include "config/proxy_settings.h"
#include "probe_env.h"
#include "support/child.h"
#include "support/coro.h"
#include "support/rendezvous_peer.h"
#include "support/wait.h"
#include "vex_common/net/proxy_peers/peers.h"

namespace {

using namespace probe_test;
using testing_support::RendezvousPeer;
using Answer = RendezvousPeer::Answer;
using testing_support::wait_until;

// Counts captured libnimbrel::common messages that begin with prefix. The tests expect 0 or 1 to
// show whether a line was logged exactly once, or 11 for every attempt of the retry loop.
int count(const vlog::Capture& capture, std::string_view prefix) {
    int n = 0;
    for (const auto& m : capture.messages("libnimbrel::common"))
        if (m.starts_with(prefix)) ++n;
    return n;
}

// Adds only a way to choose the server. Every case still runs on ProbeEnv's private settings,
// virtual clock and recording sleep hook.
class NatTest : public ProbeEnv {
protected:
    static void use_server(const std::string& address) {
        // The probe reads its server from this option. The tests store RendezvousPeer or
        // RefusedPort addresses, or a bracketed IPv6 text with a scope.
        config::store_option("custom-rendezvous-server", address);
    }
};

// The expected waits grow as 2n+1 from 0 (1, 3, 7, ..., 255); the next value, 511, is capped at
// 300 and stays there. The expected durations use the largest unit that keeps the value at least 1
// and drop trailing zeros: 1500 ns is 1.5µs, 1234567 ns is 1.234567ms, and 1000000001 ns keeps all
// nine digits as 1.000000001s.
TEST(NatTestRules, WaitsAndDurationForm) {
    std::vector<int> waits;
    // n carries each result into the next call, so the vector holds eleven successive waits
    // starting from 0.
    for (int n = 0, i = 0; i < 11; ++i) waits.push_back(n = common::next_nat_wait(n));
    EXPECT_EQ(waits, (std::vector<int>{1, 3, 7, 15, 31, 63, 127, 255, 300, 300, 300}));

    using std::chrono::nanoseconds;
    struct Case {
        std::int64_t ns;
        const char* want;
    } cases[] = {
        {0, "0ns"},          {999, "999ns"},           {1000, "1µs"},        {1500, "1.5µs"},
        {250000000, "250ms"}, {1500000000, "1.5s"},    {2000000000, "2s"},   {1000000001, "1.000000001s"},
        {1234567, "1.234567ms"},
    };
    for (const auto& c : cases) EXPECT_EQ(common::format_duration(nanoseconds(c.ns)), c.want) << c.ns;
}

// Each script answers per target, which 0 or 1. Close or silence on the first target stops the
// probe before the second (second_connections 0). A reply, even with port 0 or another message,
// still leads to the second connection. A type is measured only when both targets give usable
// ports.
TEST_F(NatTest, MeasuresTheTypeFromTheTwoReportedPorts) {
    struct Case {
        const char* name;
        RendezvousPeer::Script script;
        bool measured;
        std::int32_t type;
        int second_connections;
    } cases[] = {
        {"equal ports", [](int) { return Answer::reply(); }, true, 1, 1},
        {"different ports", [](int which) { return Answer::reply(4000 + which); }, true, 2, 1},
        {"first closes", [](int) { return Answer::close(); }, false, 0, 0},
        {"second closes",
         [](int which) { return which == 0 ? Answer::reply() : Answer::close(); }, false, 0, 1},
        {"port 0 reported", [](int which) { return Answer::reply(which == 0 ? 0 : 5); }, false, 0, 1},
        {"first silent", [](int) { return Answer::silent(); }, false, 0, 0},
        {"second silent",
         [](int which) { return which == 0 ? Answer::reply() : Answer::silent(); }, false, 0, 1},
        // Ignored: the second target is still asked.
        {"first answers another message",
         [](int which) {
             return which == 0 ? Answer::other(testing_support::nat_probe_request(8)) : Answer::reply();
         },
         false, 0, 1},
    };
    // A silent server is given up on after this, not the standard 18 s.
    auto hooks = probe_hooks();
    hooks.server_timeout = 2s;
    // These hooks replace the ones installed in SetUp, keeping its recording sleep. They hold for
    // every case of the loop until TearDown clears them.
    common::set_probe_hooks_for_test(hooks);
    for (const auto& c : cases) {
        // Reset before each case so its type and address come from this run alone, not from the
        // case before.
        config::store_nat_type(0);
        config::store_option("local-ip-addr", "");
        RendezvousPeer peer(c.script);
        use_server(peer.address());
        vlog::Capture capture;
        auto result = testing_support::run(common::probe_nat_type());
        // The probe returns success in every case here. Its bool tells whether a type was
        // measured; an error is kept for a failed connection, as AnUnreachableServerIsAnError
        // shows.
        ASSERT_TRUE(result) << c.name << ": " << result.error().message;
        EXPECT_EQ(*result, c.measured) << c.name;
        EXPECT_EQ(config::nat_type(), c.type) << c.name;
        // The local address is stored even in unmeasured cases, because each case reaches at least
        // the first target over loopback.
        EXPECT_EQ(config::option_value("local-ip-addr"), "127.0.0.1") << c.name;
        EXPECT_EQ(peer.accepted(0), 1) << c.name;
        EXPECT_EQ(peer.accepted(1), c.second_connections) << c.name;
        EXPECT_EQ(count(capture, "Testing nat ..."), 1) << c.name;
        // Unmeasured cases have type 0, whose name is empty, and expect no "Tested nat type" line
        // at all.
        const char* names[] = {"", "ASYMMETRIC", "SYMMETRIC"};
        EXPECT_EQ(count(capture, std::string("Tested nat type: ") + names[c.type] + " in "), c.measured ? 1 : 0)
            << c.name;
        auto seen = peer.seen();
        // The serial sent is the stored one, but at least 3.
        for (const auto& s : seen) EXPECT_EQ(s.payload, testing_support::nat_probe_request(3)) << c.name;
        // The second connection comes from the first one's address and port.
        if (seen.size() == 2) {
            EXPECT_EQ(seen[0].source_port, seen[1].source_port) << c.name;
        }
        if (c.measured) {
            // The text stops at "port=", so the reported port, which differs between cases, is not
            // compared.
            EXPECT_EQ(count(capture, "Got nat response from " + peer.address() + ": port="), 1) << c.name;
        }
    }
}

// The first target's reply carries a server list with serial 7. The probe stores the comma-joined
// list under rendezvous-servers. It drops texts longer than kMaxServerText, keeps at most
// kMaxServerListUpdate entries, and logs one warning that gives the counts.
TEST_F(NatTest, TakesOverTheServerListAndSerial) {
    auto names = [](std::size_t n) {
        std::vector<std::string> out;
        // Entries look like "sN.example:N" and are all distinct, so a cut list shows exactly which
        // entries were kept.
        for (std::size_t i = 0; i < n; ++i) out.push_back("s" + std::to_string(i) + ".example:" + std::to_string(i));
        return out;
    };
    auto joined = [](const std::vector<std::string>& v) {
        std::string out;
        // Joins with commas, putting none before the first piece.
        for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
        return out;
    };
    const auto bound = names(common::kMaxServerListUpdate);
    // The bound counted after the split, with empty pieces between.
    std::vector<std::string> pairs;
    // Each piece is ",sI,,sI+1": the leading and doubled commas add empty pieces, yet the expected
    // stored value is the plain join. Empty pieces are therefore dropped and not counted toward
    // the bound. i+1 stays in range because the bound, 64 per the warnings below, is even.
    for (std::size_t i = 0; i < bound.size(); i += 2) pairs.push_back("," + bound[i] + ",," + bound[i + 1]);
    // longest is exactly the allowed length and is kept; too_long is one byte over and is dropped.
    const std::string longest(common::kMaxServerText, 'h');
    const std::string too_long(common::kMaxServerText + 1, 'h');
    struct Case {
        const char* name;
        std::vector<std::string> sent;
        std::string stored;
        std::string warning;  // none when empty
    } cases[] = {
        {"three", {"a.example", "b.example:5", "c.example"}, "a.example,b.example:5,c.example", ""},
        {"at the bound", bound, joined(bound), ""},
        {"at the bound after the split", pairs, joined(bound), ""},
        // Only the first reply carries it, so one update is cut.
        {"thousands", names(5000), joined(bound), "Server list update holds 5000 servers; keeping the first 64"},
        {"thousands in one entry", {",," + joined(names(3000))}, joined(bound),
         "Server list update holds 3000 servers; keeping the first 64"},
        {"texts longer than a host and port", {"a.example", too_long, "b.example," + longest},
         "a.example,b.example," + longest, "Server list update holds 4 servers; dropping 1 longer than 300 bytes"},
        // Only what is left after the long ones go counts towards the bound.
        {"at the bound with one too long", {joined(bound), too_long}, joined(bound),
         "Server list update holds 65 servers; dropping 1 longer than 300 bytes"},
        {"too long and too many", {too_long + "," + joined(names(70))}, joined(bound),
         "Server list update holds 71 servers; dropping 1 longer than 300 bytes; keeping the first 64"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RendezvousPeer peer([&](int which) {
            // Only the first target returns the list; the second replies with equal ports, so
            // every case is measured as type 1.
            return which == 0 ? Answer::reply(std::nullopt, testing_support::ServerList{7, c.sent}) : Answer::reply();
        });
        use_server(peer.address());
        config::store_serial(5);
        config::store_option("rendezvous-servers", "");
        vlog::Capture capture;
        auto result = testing_support::run(common::probe_nat_type());
        ASSERT_TRUE(result && *result);
        EXPECT_EQ(config::option_value("rendezvous-servers"), c.stored);
        // The serial 7 from the reply replaces the 5 stored above. The requests below still carry
        // 5, because that was the serial when they were sent.
        EXPECT_EQ(config::config2_snapshot().serial, 7);
        std::vector<std::string> warnings;
        for (const auto& m : capture.messages("libnimbrel::common"))
            if (m.starts_with("Server list update")) warnings.push_back(m);
        // At most one warning per update: both reasons share one line, as the last case shows.
        EXPECT_EQ(warnings, c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning});
        for (const auto& s : peer.seen()) EXPECT_EQ(s.payload, testing_support::nat_probe_request(5));
    }
}

// "local-ip-addr" is the bare address text, also for a link-local source
// (no "%lo" scope). Runs in a network namespace holding fe80::1 on loopback;
// the server accepts and closes, so no type is measured.
TEST_F(NatTest, LocalIpAddrOfALinkLocalSourceHasNoScope) {
    // The child's return value is its exit code. 77 means the sandbox refused a new namespace or
    // the ip commands, and other non-zero codes name the step that failed.
    int code = testing_support::run_in_child([] {
        if (::unshare(CLONE_NEWNET) != 0) return 77;
        if (std::system("ip link set lo up && ip -6 addr add fe80::1/64 dev lo nodad") != 0) return 77;
        int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        // Binding a link-local address needs the interface index as its scope.
        a.sin6_scope_id = ::if_nametoindex("lo");
        ::inet_pton(AF_INET6, "fe80::1", &a.sin6_addr);
        // Port 0 was bound, so getsockname writes the kernel-chosen port into a. Both the
        // reachability check and the server text use that port.
        socklen_t len = sizeof a;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 4) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return 4;
        // A fresh namespace may refuse the first connections to the new
        // address (ENETUNREACH after a second); wait until one gets through.
        auto reachable = [&a] {
            int probe = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
            bool ok = probe >= 0 && ::connect(probe, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
            if (probe >= 0) ::close(probe);
            return ok;
        };
        // The check's one successful connection is accepted and closed next, so the server thread
        // accepts the probe's connection, not this leftover one.
        if (!testing_support::wait_until(reachable)) return 6;
        ::close(::accept(fd, nullptr, nullptr));
        std::thread server([fd] { ::close(::accept(fd, nullptr, nullptr)); });
        // The server text carries the %lo scope; the result below must be the bare address without
        // it.
        use_server("[fe80::1%lo]:" + std::to_string(ntohs(a.sin6_port)));
        auto result = testing_support::run(common::probe_nat_type());
        ::shutdown(fd, SHUT_RDWR);  // wakes accept when nothing connected
        server.join();
        ::close(fd);
        // The server closes without answering, which is not an error: the run succeeds with no
        // type measured.
        if (!result) return 5;
        return config::option_value("local-ip-addr") == "fe80::1" ? 0 : 1;
    });
    if (code == 77) GTEST_SKIP() << "no network namespace of our own";
    EXPECT_EQ(code, 0);
}

// Connecting to a refused port makes the probe fail. The message names the address but the check
// stops before the port, which differs between runs.
TEST_F(NatTest, AnUnreachableServerIsAnError) {
    const proxy_peers::RefusedPort unreachable;
    use_server(unreachable.address());
    auto result = testing_support::run(common::probe_nat_type());
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message.starts_with("Failed to connect to 127.0.0.1:")) << result.error().message;
}

// on_sleep_ runs inside each recorded pause. Storing type 1 at the tenth pause ends the loop,
// giving ten waits and eleven failed attempts. Each attempt is logged with the "test nat: "
// prefix, and the waits follow next_nat_wait up to the 300 cap. The running flag is cleared on
// exit.
TEST_F(NatTest, ThreadRetriesAfterGrowingWaitsUntilATypeIsKnown) {
    const proxy_peers::RefusedPort unreachable;
    use_server(unreachable.address());
    on_sleep_ = [this] {
        if (sleeps_.size() == 10) config::store_nat_type(1);
    };
    vlog::Capture capture;
    common::nat_test_thread();
    EXPECT_EQ(sleeps(), (std::vector<int>{1, 3, 7, 15, 31, 63, 127, 255, 300, 300}));
    EXPECT_EQ(count(capture, "test nat: Failed to connect to 127.0.0.1:"), 11);
    EXPECT_FALSE(common::NAT_TEST_RUNNING().load());
}

TEST_F(NatTest, ThreadStopsOnAMeasuredTypeOrOneStoredBefore) {
    {
        RendezvousPeer peer([](int) { return Answer::reply(); });
        use_server(peer.address());
        // A measured type ends the loop at once, so no pause is recorded.
        common::nat_test_thread();
        EXPECT_EQ(config::nat_type(), 1);
        EXPECT_TRUE(sleeps().empty());
    }
    // A type stored before the thread starts: one attempt, whatever it gives.
    RendezvousPeer silent_second([](int which) { return which == 0 ? Answer::reply() : Answer::close(); });
    use_server(silent_second.address());
    config::store_nat_type(2);
    common::nat_test_thread();
    EXPECT_EQ(silent_second.accepted(0), 1);
    EXPECT_TRUE(sleeps().empty());
    // The second target closes, so nothing is measured and the type stored before stays.
    EXPECT_EQ(config::nat_type(), 2);
}

// With a SOCKS proxy stored or websockets allowed, the thread stores type 2 itself. It never
// connects to either target and never logs "Testing nat ...".
TEST_F(NatTest, ProxyOrWebsocketGiveType2WithoutAConnection) {
    struct Case {
        const char* name;
        std::function<void()> configure;
    } cases[] = {
        {"proxy", [] { config::store_socks_proxy(config::Socks5Server{"socks5://127.0.0.1:1", "", ""}); }},
        {"websocket", [] { config::store_option("allow-websocket", "Y"); }},
    };
    for (const auto& c : cases) {
        // Reset both settings and the type per case, so only this case's configure call decides.
        config::store_socks_proxy(std::nullopt);
        config::store_option("allow-websocket", "");
        config::store_nat_type(0);
        RendezvousPeer peer([](int) { return Answer::reply(); });
        use_server(peer.address());
        c.configure();
        vlog::Capture capture;
        common::nat_test_thread();
        EXPECT_EQ(config::nat_type(), 2) << c.name;
        EXPECT_EQ(peer.accepted(0) + peer.accepted(1), 0) << c.name;
        EXPECT_EQ(count(capture, "Testing nat ..."), 0) << c.name;
        EXPECT_FALSE(common::NAT_TEST_RUNNING().load()) << c.name;
    }
}

// The process at the main IPC path answers the proxy query once.
class MainIpcPath {
public:
    // Binds a Unix socket at the main IPC path of the fixture's product name, removing a stale
    // file first. It serves a single connection: one read, one framed SocksWs reply, then reads
    // until the client closes.
    explicit MainIpcPath(const ipc::SocksWsAnswer& answer) {
        const std::string path = config::ipc_path("");
        ::unlink(path.c_str());
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // Copying at most sun_path minus one byte leaves the zeroed last byte as the terminator; a
        // longer path would be cut short.
        path.copy(addr.sun_path, sizeof addr.sun_path - 1);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::listen(fd_, 4);
        const std::string reply = testing_support::hand_frame(ipc::Data(ipc::Data::SocksWs{answer}).to_json());
        thread_ = std::thread([this, reply] {
            // When the destructor shuts the socket down before any client came, accept fails and
            // the thread returns.
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            char buf[256];
            (void)::recv(c, buf, sizeof buf, 0);
            (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
            // Reading until EOF keeps the connection open until the client closes it, so the
            // client can read the reply first.
            while (::recv(c, buf, sizeof buf, 0) > 0) {
            }
            ::close(c);
        });
    }
    // Shutting down first wakes a pending accept so the join can finish. The descriptor is closed
    // only after the thread is done with it.
    ~MainIpcPath() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }

private:
    // Listening socket, owned by this object and closed in the destructor.
    int fd_ = -1;
    // Serves the one connection; joined in the destructor.
    std::thread thread_;
};

// The thread asks the main IPC path for proxy and websocket settings. An answer with a proxy or
// with "Y" gives type 2 without any connection. An empty answer replaces a proxy stored before, so
// the test goes on and measures type 1.
TEST_F(NatTest, TheMainIpcPathsAnswerDecides) {
    const config::Socks5Server proxy{"socks5://127.0.0.1:1", "", ""};
    struct Case {
        const char* name;
        ipc::SocksWsAnswer answer;
        std::optional<config::Socks5Server> stored_before;
        std::int32_t type;
        bool connects;
    } cases[] = {
        {"answers with a proxy", {proxy, ""}, std::nullopt, 2, false},
        {"answers websockets", {std::nullopt, "Y"}, std::nullopt, 2, false},
        {"clears the stored proxy", {std::nullopt, ""}, proxy, 1, true},
    };
    for (const auto& c : cases) {
        config::store_nat_type(0);
        config::store_socks_proxy(c.stored_before);
        config::store_option("allow-websocket", "");
        RendezvousPeer peer([](int) { return Answer::reply(); });
        use_server(peer.address());
        // Destroyed at the end of each iteration, so every case gets a fresh listener at the same
        // path.
        MainIpcPath main_path(c.answer);
        common::nat_test_thread();
        EXPECT_EQ(config::nat_type(), c.type) << c.name;
        EXPECT_EQ(peer.accepted(0) == 1, c.connects) << c.name;
    }
}

// A set running flag keeps the thread out: it returns without connecting and leaves the flag as it
// found it.
TEST_F(NatTest, ARunningTestKeepsASecondThreadOut) {
    RendezvousPeer peer([](int) { return Answer::reply(); });
    use_server(peer.address());
    common::NAT_TEST_RUNNING().store(true);
    common::nat_test_thread();
    EXPECT_EQ(peer.accepted(0), 0);
    EXPECT_TRUE(common::NAT_TEST_RUNNING().load());
}

TEST_F(NatTest, FlippedDirectUdpStartsBothProbes) {
    RendezvousPeer peer([](int) { return Answer::reply(); });
    use_server(peer.address());
    // This text cannot be parsed as a list, so the IPv6 probe ends with the "malformed" error
    // checked below.
    common::set_stun_servers_for_test("not a list");
    // The probe threads are ours, joined before the test ends.
    std::vector<std::jthread> threads;
    auto hooks = probe_hooks();
    // Both probe bodies land in jthreads owned by the test instead of being started by the code
    // under test.
    hooks.start_thread = [&threads](std::function<void()> body) -> vex::Status {
        threads.emplace_back(std::move(body));
        return {};
    };
    common::set_probe_hooks_for_test(hooks);
    vlog::Capture capture;
    // Direct UDP was off (say, a proxy) and is on now.
    common::start_nat_test(false);
    ASSERT_EQ(threads.size(), 2u);
    EXPECT_TRUE(wait_until([] { return config::nat_type() != 0; }));
    EXPECT_EQ(config::nat_type(), 1);
    // The IPv6 probe's last word: the STUN list is unusable.
    EXPECT_TRUE(wait_until([&] { return count(capture, "Failed to get public IPv6 address: malformed ") == 1; }));
    // last_start is recorded even though the IPv6 probe failed.
    EXPECT_TRUE(common::PUBLIC_IPV6().lock()->last_start);
    EXPECT_TRUE(wait_until([] { return !common::NAT_TEST_RUNNING().load(); }));
    for (auto& t : threads) t.join();
}

// A runtime the system cannot give (no descriptor left) ends only the
// thread, logged, with the running flag cleared.
TEST_F(NatTest, NoRuntimeEndsOnlyTheThread) {
    auto hooks = probe_hooks();
    // EMFILE's system message is "Too many open files", which the log line below expects.
    hooks.runtime_fault = [] { throw boost::system::system_error(EMFILE, boost::system::system_category()); };
    common::set_probe_hooks_for_test(hooks);
    vlog::Capture capture;
    common::nat_test_thread();
    EXPECT_FALSE(common::NAT_TEST_RUNNING().load());
    EXPECT_EQ(count(capture, "Failed to build the runtime of the NAT test: Too many open files"), 1);
}

}  // namespace
