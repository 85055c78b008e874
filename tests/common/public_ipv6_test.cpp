/*
 * Tests the public IPv6 probe. common::public_ipv6_thread first checks whether the route source is
 * a global unicast address. It then sends STUN binding requests to every listed server and stores
 * the first IPv6 mapped address in PUBLIC_IPV6, with port 0. Each run logs under
 * libnimbrel::common: on success only the found address, on failure only the last error. StunPeer
 * fakes servers whose scripted replies are built from each request's transaction bytes, and
 * ProbeEnv supplies the client settings and the virtual clock behind the 60-second rule.
 */
#include "common/public_ipv6.h"

#include <sched.h>

#include <gtest/gtest.h>

#include "base/log.h"
#include "probe_env.h"
#include "support/child.h"
#include "support/stun_peer.h"

namespace {

using namespace probe_test;
using testing_support::StunBytes;
using testing_support::StunPeer;
using Reply = StunPeer::Reply;
namespace ip = boost::asio::ip;

const StunBytes kAddress = testing_support::ipv6_bytes("2001:db8::1");

// A binding success response (0x0101) with an XOR-MAPPED-ADDRESS attribute (0x0020) holding
// kAddress and port 4242, optionally delayed. The stored result shows port 0, so the reply's port
// is not kept.
std::vector<Reply> good(const StunBytes& r, std::chrono::milliseconds delay = 0ms) {
    return {{testing_support::stun_message(0x0101, r, {{0x0020, testing_support::stun_address(r, kAddress, 4242, true)}}),
             false, delay}};
}
std::vector<Reply> ipv4(const StunBytes& r) {
    return {{testing_support::stun_message(0x0101, r, {{0x0020, testing_support::stun_address(r, {192, 0, 2, 9}, 7, true)}})}};
}
// No reply: the server stays silent.
std::vector<Reply> none(const StunBytes&) { return {}; }

// Gives "none" when no address is stored, so the tests can compare plain text.
std::string stored() {
    auto a = common::PUBLIC_IPV6().lock()->address;
    return a ? common::socket_address_text(*a) : "none";
}

// Prefixes the level name so tests can tell a DEBUG success line from an ERROR or WARN line.
std::vector<std::string> probe_lines(const vlog::Capture& capture) {
    std::vector<std::string> out;
    for (const auto& r : capture.records())
        if (r.target == "libnimbrel::common") out.push_back(std::string(vlog::level_name(r.level)) + " " + r.message);
    return out;
}

class PublicIpv6Test : public ProbeEnv {
protected:
    void use(const std::vector<const StunPeer*>& peers) {
        std::string list;
        for (const auto* p : peers) list += (list.empty() ? "" : ",") + p->address();
        common::set_stun_servers_for_test(list);
    }
};

// A list is valid only if every entry is host:port or [v6]:port with a port from 1 to 65535, and
// there are no empty entries or stray spaces. One bad entry fails the whole list, and an empty
// text fails too. The global cases accept exactly 2000::/3: 1fff::1 and 4000::1 fall outside it.
TEST(PublicIpv6Rules, EndpointListsAndGlobalAddresses) {
    struct ListCase {
        const char* text;
        std::vector<std::string> want;  // empty: malformed
    } lists[] = {
        {"[::1]:40001,[::1]:40002,[::1]:40003", {"[::1]:40001", "[::1]:40002", "[::1]:40003"}},
        {"stun.example:3478", {"stun.example:3478"}},
        {"", {}},
        {"[::1]:1,,[::1]:2", {}},
        {"stun.example", {}},
        {"[::1]", {}},
        {"::1", {}},
        {"[::1]:0", {}},
        {"[::1]:65536", {}},
        {":3478", {}},
        {"[::1]:1 ", {}},
    };
    for (const auto& c : lists) {
        auto got = common::parse_stun_servers(c.text);
        if (c.want.empty()) {
            EXPECT_FALSE(got) << c.text;
        } else {
            ASSERT_TRUE(got) << c.text << ": " << got.error().message;
            EXPECT_EQ(*got, c.want);
        }
    }
    // With no list set, stun_servers gives the three built-in defaults.
    common::set_stun_servers_for_test(std::nullopt);
    EXPECT_EQ(*common::stun_servers(),
              (std::vector<std::string>{"stun.nimbrel.net:19302", "stun2.nimbrel.net:3478", "stun3.nimbrel.net:3478"}));

    struct AddressCase {
        const char* text;
        bool global;
    } addresses[] = {
        {"2001:db8::1", true}, {"3fff:ffff::1", true}, {"2000::", true}, {"1fff::1", false}, {"4000::1", false},
        {"::", false},         {"::1", false},         {"fe80::1", false}, {"fc00::1", false}, {"fd12::1", false},
        {"ff02::1", false},    {"::ffff:192.0.2.1", false},
    };
    for (const auto& c : addresses) EXPECT_EQ(common::is_global_unicast(ip::make_address_v6(c.text)), c.global) << c.text;
}

TEST_F(PublicIpv6Test, TheFirstSuccessWinsAndTheRestAreAbandoned) {
    // The first fails at once, the second answers late, the third stays
    // silent for longer than the test may take.
    install_hooks(stun::ClientSettings{"Nimbrel", 60s, 100ms});
    StunPeer mapped_v4([](auto& r, int) { return ipv4(r); });
    StunPeer late([](auto& r, int) { return good(r, 100ms); });
    StunPeer silent([](auto& r, int) { return none(r); });
    use({&mapped_v4, &late, &silent});
    vlog::Capture capture;
    const auto start = std::chrono::steady_clock::now();
    common::public_ipv6_thread();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    EXPECT_EQ(stored(), "[2001:db8::1]:0");
    EXPECT_EQ(probe_lines(capture),
              (std::vector<std::string>{"DEBUG Found public IPv6 address via STUN server " + late.address() +
                                        ": [2001:db8::1]:0"}));
    // Every request carries the SOFTWARE attribute.
    const auto request = late.requests().at(0);
    // The SOFTWARE value is the first field of the ClientSettings installed above.
    EXPECT_EQ(stun::parse_message(request)->software, "Nimbrel");
}

TEST_F(PublicIpv6Test, AResentRequestIsAnswered) {
    // The first request is ignored and the second answered. Both requests are byte-identical, so a
    // resend keeps the same transaction id.
    StunPeer second_only([](auto& r, int i) { return i == 0 ? none(r) : good(r); });
    use({&second_only});
    common::public_ipv6_thread();
    EXPECT_EQ(stored(), "[2001:db8::1]:0");
    const auto requests = second_only.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0], requests[1]);
}

TEST_F(PublicIpv6Test, WhenAllFailTheLastErrorIsLoggedAndTheAddressKept) {
    const auto earlier = ip::udp::endpoint(ip::make_address_v6("2001:db8::99"), 0);
    // An address found earlier must survive a run where every server fails.
    common::PUBLIC_IPV6().lock()->address = earlier;
    StunPeer silent([](auto& r, int) { return none(r); });
    StunPeer mapped_v4([](auto& r, int) { return ipv4(r); });
    // Answers from another port and with another transaction id only.
    StunPeer decoys([](auto& r, int) {
        StunBytes other_id = r;
        // Byte 8 is the first byte of the STUN transaction id, so this reply matches no request.
        other_id[8] ^= 1;
        auto a = good(r);
        // Sent from another port than the one the request went to, so the probe ignores it.
        a[0].from_other_port = true;
        auto b = good(other_id);
        a.push_back(b[0]);
        return a;
    });
    use({&mapped_v4, &decoys, &silent});
    vlog::Capture capture;
    common::public_ipv6_thread();
    EXPECT_EQ(stored(), "[2001:db8::99]:0");
    const auto lines = probe_lines(capture);
    ASSERT_EQ(lines.size(), 1u);
    // The silent server and the decoys time out last; the IPv4 answer failed first.
    EXPECT_TRUE(lines[0].starts_with("ERROR Failed to get public IPv6 address: no STUN response from [::1]:")) << lines[0];
    // Ignoring the decoy replies led the probe to resend to that server at least once.
    EXPECT_GE(decoys.requests().size(), 2u);

    // Only IPv4 answers: the error names the address.
    common::reset_public_ipv6_for_tests();
    use({&mapped_v4});
    capture.clear();
    common::public_ipv6_thread();
    EXPECT_EQ(probe_lines(capture),
              (std::vector<std::string>{"ERROR Failed to get public IPv6 address: STUN server returned non-IPv6 address: "
                                        "192.0.2.9:7"}));
}

TEST_F(PublicIpv6Test, RunsAtMostOnceIn60Seconds) {
    StunPeer server([](auto& r, int) { return good(r); });
    use({&server});
    vlog::Capture capture;
    common::public_ipv6_thread();
    ASSERT_EQ(server.requests().size(), 1u);
    struct Step {
        std::chrono::seconds advance;
        bool runs;
    } steps[] = {{30s, false}, {29s, false}, {2s, true}, {0s, false}, {-(24h), false}, {61s + 24h, true}};
    std::size_t want_requests = 1;
    for (const auto& s : steps) {
        advance(s.advance);
        capture.clear();
        common::public_ipv6_thread();
        if (s.runs) ++want_requests;
        EXPECT_EQ(server.requests().size(), want_requests) << s.advance.count();
        EXPECT_EQ(capture.records().empty(), !s.runs) << s.advance.count();
    }
}

TEST_F(PublicIpv6Test, AMalformedEndpointListFailsBothSteps) {
    common::set_stun_servers_for_test("[::1]:1,stun.example");
    vlog::Capture capture;
    common::public_ipv6_thread();
    // The same reason fails the local bind step (WARN) and the STUN step (ERROR), and nothing is
    // stored.
    const std::string why = "malformed NIMBREL_STUN_SERVERS entry \"stun.example\": want host:port or [v6]:port";
    EXPECT_EQ(probe_lines(capture), (std::vector<std::string>{"WARN Failed to bind IPv6 socket: " + why,
                                                              "ERROR Failed to get public IPv6 address: " + why}));
    EXPECT_EQ(stored(), "none");
}

// The local step on a machine whose route source is a global address: run in
// a network namespace of its own holding 2001:db8::1 on loopback. Nothing
// listens there, so the STUN race fails and the local address stays.
TEST_F(PublicIpv6Test, TheLocalStepFindsAGlobalRouteSource) {
    int code = testing_support::run_in_child([this] {
        if (::unshare(CLONE_NEWNET) != 0) return 77;
        if (std::system("ip link set lo up && ip -6 addr add 2001:db8::1/128 dev lo nodad") != 0) return 77;
        // A 300 ms response wait keeps the STUN step, which has no listener, short.
        install_hooks(stun::ClientSettings{"Nimbrel", 300ms, 100ms});
        common::set_stun_servers_for_test("[2001:db8::1]:3478");
        vlog::Capture capture;
        common::public_ipv6_thread();
        // 2001:db8::1 lies in 2000::/3, so the local step stores it, and the failed STUN step
        // keeps it.
        if (stored() != "[2001:db8::1]:0") return 1;
        auto lines = probe_lines(capture);
        if (lines.size() != 2 || lines[0] != "DEBUG Found public IPv6 address locally: [2001:db8::1]:0") return 2;
        if (!lines[1].starts_with("ERROR Failed to get public IPv6 address: ")) return 3;
        return 0;
    });
    if (code == 77) GTEST_SKIP() << "no network namespace of our own";
    EXPECT_EQ(code, 0);
}

// Loopback is not a public address: nothing is stored locally.
TEST_F(PublicIpv6Test, ALoopbackRouteSourceIsNotStored) {
    // On the host the route source to the loopback peer is loopback, which is not global, and the
    // peer answers only with IPv4, so neither step stores anything.
    StunPeer mapped_v4([](auto& r, int) { return ipv4(r); });
    use({&mapped_v4});
    vlog::Capture capture;
    common::public_ipv6_thread();
    EXPECT_EQ(stored(), "none");
    for (const auto& l : probe_lines(capture)) EXPECT_FALSE(l.find("locally") != std::string::npos) << l;
}

}  // namespace
