// What a rendezvous server's reply costs the real service in memory. A reply
// announced above the bound of what the service reads from such a server is
// refused from its frame header, however it is built: the attempt fails with
// one log line and is retried, the peak hardly moves and the service goes on
// answering. A reply within the bound, however many entries or unknown fields
// it packs, costs a few MB at most. So does an answer to a websocket upgrade
// request, whatever body it announces.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "net/socket_client.h"
#include "service/harness.h"
#include "support/rendezvous_peer.h"
#include "support/stun_peer.h"
#include "support/temp_dir.h"
#include "support/upgrade_answer_peer.h"
#include "support/wait.h"

namespace {

using namespace service_harness;
using testing_support::pb_bytes;
using testing_support::pb_int32;
using testing_support::RendezvousPeer;
using testing_support::StunPeer;

constexpr std::size_t kHuge = 16 << 20;
// Padding that leaves a reply within the bound, with room for the fields
// around it.
constexpr std::size_t kNearBound = socket_client::kMaxServerPayload - 64;
constexpr double kMiB = 1 << 20;
// What any reply may add to the peak: the bound on what is read keeps even
// one decoded into a record per byte pair within this.
constexpr double kFewMiB = 4 * kMiB;
// 64 answers each cut at the upgrade budget: about 3 MiB under the sanitizer,
// which also pays for the 8 MiB each announces; a read to the announced end
// would add 512 MiB.
constexpr double kSixtyFourAnswers = 6 * kMiB;

std::string repeat(const std::string& piece, std::size_t total) {
    std::string out;
    out.reserve(total);
    while (out.size() + piece.size() <= total) out += piece;
    return out;
}

struct Case {
    const char* name;
    std::string envelope;
    // Refused for its size (else the type is measured from it).
    bool refused;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const std::string kPort = pb_int32(1, 7000);

// A reply whose server list holds `servers` (its serial first).
std::string reply_with_servers(const std::string& servers) {
    return pb_bytes(21, kPort + pb_bytes(2, pb_int32(1, 5) + servers));
}
// Millions of empty names in the server list.
std::string empty_names(std::size_t padding) { return reply_with_servers(repeat(std::string("\x12\x00", 2), padding)); }
// The smallest unknown field, at the envelope.
std::string envelope_varints(std::size_t padding) {
    return pb_bytes(21, kPort) + repeat(std::string("\x08\x00", 2), padding);
}

std::vector<Case> cases() {
    return {
        {"ServerListOfEmptyNames", empty_names(kHuge), true},
        // Empty byte strings in the alternative the NAT test passes over.
        {"SkippedAlternativeOfEmptyBytes", pb_bytes(25, repeat(std::string("\x0a\x00", 2), kHuge)), true},
        {"EnvelopeVarints", envelope_varints(kHuge), true},
        // Unknown fields of every wire type inside the reply.
        {"ReplyFieldsOfEveryWireType",
         pb_bytes(21, kPort + repeat(std::string("\x18\x00\x2a\x00\x25\0\0\0\0\x31\0\0\0\0\0\0\0\0", 18), kHuge)),
         true},
        // Unknown fields inside the reply's server list, between its known fields.
        {"ServerListFields",
         reply_with_servers(repeat(std::string("\x18\x00", 2), kHuge) + pb_bytes(2, "127.0.0.1:21116")), true},
        // As much as the bound lets through.
        {"ServerListOfEmptyNamesWithinTheBound", empty_names(kNearBound), false},
        {"EnvelopeVarintsWithinTheBound", envelope_varints(kNearBound), false},
    };
}

class PeerMemoryTest : public ServiceHarness, public ::testing::WithParamInterface<Case> {};

TEST_P(PeerMemoryTest, PeakMemoryStaysBounded) {
    const Case& c = GetParam();
    // The first reply waits until the peak before it has been read (at most
    // a minute, should the test end early).
    std::promise<void> go;
    const std::shared_future<void> released = go.get_future().share();
    std::atomic<bool> first{true};
    RendezvousPeer peer([&, released](int which) {
        if (which == 0 && first.exchange(false)) released.wait_for(std::chrono::minutes(1));
        return RendezvousPeer::Answer::other(c.envelope);
    });
    StunPeer stun([](auto&, int) { return std::vector<StunPeer::Reply>{}; });
    // Websockets allowed at start, so an option map without them turns
    // direct UDP on and starts the NAT test.
    std::filesystem::create_directories(config_path("2").parent_path());
    testing_support::write_file(config_path("2"), "[options]\nallow-websocket = 'Y'\n");
    StartOptions options;
    options.env["NIMBREL_STUN_SERVERS"] = stun.address();
    without_quarantine(options);
    auto& service = start_ready(options);
    auto client = connect();

    ASSERT_TRUE(client.send_frame(R"({"t":"Options","c":{"custom-rendezvous-server":")" + peer.address() + "\"}}"));
    ASSERT_EQ(client.read_frame(), R"({"t":"Options","c":null})");
    ASSERT_TRUE(testing_support::wait_until([&] { return !peer.seen().empty(); }, 60000ms));
    const long before = proc_status_kb(service.pid(), "VmHWM");
    ASSERT_GT(before, 0);
    go.set_value();

    if (c.refused) {
        // The first attempt and its retry a second later.
        ASSERT_TRUE(testing_support::wait_until([&] { return log_lines_with("Too big packet").size() >= 2; }, 60000ms));
    } else {
        ASSERT_TRUE(wait_log("Tested nat type: ASYMMETRIC in ", 60000ms));
    }
    const long after = proc_status_kb(service.pid(), "VmHWM");
    const double growth = static_cast<double>(after - before) * 1024;
    std::cout << "[ memory ] peak grew by " << growth / kMiB << " MiB for a reply of "
              << static_cast<double>(c.envelope.size()) / kMiB << " MiB\n";
    EXPECT_LE(growth, kFewMiB) << "peak grew from " << before << " kB to " << after << " kB";

    if (c.refused) {
        // One error line per attempt, and no type from such a reply.
        const auto refusals = log_lines_with("Too big packet");
        for (const auto& l : refusals) {
            EXPECT_EQ(log_message(l), "test nat: Too big packet") << l;
            EXPECT_NE(l.find("] ERROR ["), std::string::npos) << l;
        }
        const auto attempts = log_lines_with("Testing nat ...").size();
        EXPECT_GE(attempts, refusals.size());
        EXPECT_LE(attempts, refusals.size() + 1);
        EXPECT_TRUE(log_lines_with("Tested nat type").empty());
        EXPECT_EQ(peer.accepted(1), 0);
        ASSERT_TRUE(client.send_frame(R"({"t":"OnlineStatus","c":null})"));
        EXPECT_EQ(client.read_frame(), R"({"t":"OnlineStatus","c":[0,false]})");
    }
}

INSTANTIATE_TEST_SUITE_P(Replies, PeerMemoryTest, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The latency test over a server list; the stored server is not among them.
class UpgradeMemoryTest : public ServiceHarness {
protected:
    void store_server_list(const std::string& listed) {
        std::filesystem::create_directories(config_path("2").parent_path());
        testing_support::write_file(config_path("2"), "rendezvous_server = '127.0.0.1:9'\nserial = 4\n[options]\n"
                                                      "allow-websocket = 'Y'\nrendezvous-servers = '" + listed + "'\n");
    }
    // Once the latency test has ended its table is empty again and the
    // service answers.
    static void expect_answered_offline(RawClient& client) {
        EXPECT_TRUE(testing_support::wait_until(
            [&] {
                return client.send_frame(R"({"t":"OnlineStatus","c":null})") &&
                       client.read_frame() == R"({"t":"OnlineStatus","c":[0,false]})";
            },
            5000ms));
    }
};

// Every server of a list from the network answers the websocket upgrade with
// "200 OK", 8 MiB announced and all but the last byte sent, then holds the
// connection. The latency test reads no more than the upgrade budget from
// each: the peak hardly moves, every server fails at once with its error
// line, no server is chosen, and the service goes on answering.
TEST_F(UpgradeMemoryTest, LatencyTestOverServersAnsweringEightMiBInsteadOfAnUpgrade) {
    constexpr std::size_t kEightMiB = 8 << 20;
    constexpr int kServers = 64;
    testing_support::UpgradeAnswerPeer peer({.head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kEightMiB) +
                                              "\r\n\r\n",
                                      .body_size = kEightMiB - 1,
                                      .listeners = kServers,
                                      .held = true});
    // The address rule puts the websocket of a listed "host:P" on P + 2; the
    // stored server's port is far from every listed one, so none gets P + 3.
    std::string listed;
    std::set<std::string> urls;
    for (const auto port : peer.ports()) {
        listed += (listed.empty() ? "" : ",") + std::string("127.0.0.1:") + std::to_string(port - 2);
        urls.insert("ws://127.0.0.1:" + std::to_string(port));
    }
    store_server_list(listed);
    StartOptions options;
    without_quarantine(options);
    auto& service = start_ready(options);
    auto client = connect();

    ASSERT_TRUE(client.send_frame(R"({"t":"TestRendezvousServer"})"));
    // Every request is in before any answer: the peak then holds every
    // connection, and what follows is the cost of the answers alone.
    ASSERT_TRUE(testing_support::wait_until([&] { return peer.requests() == kServers; }, 20000ms))
        << peer.requests() << " requests";
    const long before = proc_status_kb(service.pid(), "VmHWM");
    ASSERT_GT(before, 0);
    peer.release();

    const std::string failed = "WebSocket connection failed with tls_type Plain: ";
    EXPECT_TRUE(testing_support::wait_until([&] { return log_lines_with(failed).size() >= kServers; }, 15000ms))
        << log_lines_with(failed).size() << " servers failed";
    const long after = proc_status_kb(service.pid(), "VmHWM");
    const double growth = static_cast<double>(after - before) * 1024;
    std::cout << "[ memory ] peak grew by " << growth / kMiB << " MiB for " << kServers << " answers of "
              << static_cast<double>(kEightMiB) / kMiB << " MiB\n";
    EXPECT_LE(growth, kSixtyFourAnswers) << "peak grew from " << before << " kB to " << after << " kB";

    // One error line for each server, with the budget's error.
    EXPECT_EQ(log_lines_with(failed).size(), static_cast<std::size_t>(kServers));
    std::set<std::string> failed_urls;
    for (const auto& l : log_lines_with(failed)) {
        const std::string message = log_message(l);
        EXPECT_NE(l.find("] ERROR ["), std::string::npos) << l;
        EXPECT_TRUE(message.ends_with(R"(message: "body limit exceeded" })")) << message;
        failed_urls.insert(message.substr(failed.size(), message.find(", ") - failed.size()));
    }
    EXPECT_EQ(failed_urls, urls);
    EXPECT_TRUE(testing_support::wait_until([&] { return peer.cut() == kServers; }, 5000ms))
        << peer.cut() << " connections closed by the service";

    // The test has ended and no server was chosen.
    expect_answered_offline(client);
    EXPECT_TRUE(log_lines_with("Update rendezvous_server in config to").empty());
    EXPECT_NE(read_config("2").find("rendezvous_server = '127.0.0.1:9'"), std::string::npos) << read_config("2");
}

// Every server of a list from the network takes the client's first bytes and
// hangs up, so each sees a library-tls attempt and then a system-tls one. The
// system store, a hundred-odd certificates, is read once for all of them:
// the peak grows by far less than a store for each attempt would cost, and
// the service goes on answering.
TEST_F(UpgradeMemoryTest, LatencyTestOverTlsServersThatHangUpReadsTheSystemStoreOnce) {
    constexpr int kServers = 64;
    // One store read per system-tls attempt adds about 110 MiB here.
    constexpr double kBound = 64 * kMiB;
    const std::string system_store = "/etc/ssl/certs/ca-certificates.crt";
    ASSERT_GT(std::filesystem::file_size(system_store), 100'000u) << "the system store is too small to measure";
    testing_support::UpgradeAnswerPeer peer({.listeners = kServers, .hang_up = true});
    std::string listed;
    for (const auto port : peer.ports())
        listed += (listed.empty() ? "" : ",") + std::string("wss://127.0.0.1:") + std::to_string(port);
    store_server_list(listed);
    StartOptions options;
    options.env["NIMBREL_SYSTEM_ROOTS"] = system_store;
    options.env["SSL_CERT_FILE"] = std::nullopt;
    options.env["SSL_CERT_DIR"] = std::nullopt;
    without_quarantine(options);
    auto& service = start_ready(options);
    auto client = connect();
    const long before = proc_status_kb(service.pid(), "VmHWM");
    ASSERT_GT(before, 0);

    ASSERT_TRUE(client.send_frame(R"({"t":"TestRendezvousServer"})"));
    const std::string failed = "WebSocket connection failed with tls_type SystemTls: ";
    ASSERT_TRUE(testing_support::wait_until([&] { return log_lines_with(failed).size() >= kServers; }, 60000ms))
        << log_lines_with(failed).size() << " servers failed";
    const long after = proc_status_kb(service.pid(), "VmHWM");
    const double growth = static_cast<double>(after - before) * 1024;
    std::cout << "[ memory ] peak grew by " << growth / kMiB << " MiB for " << 2 * kServers << " TLS attempts\n";
    EXPECT_LT(growth, kBound) << "peak grew from " << before << " kB to " << after << " kB";

    // Both kinds were tried on every server, the system kind verifying.
    EXPECT_EQ(log_lines_with("WebSocket connection with library-tls failed, try system-tls: ").size(),
              static_cast<std::size_t>(kServers));
    EXPECT_EQ(log_lines_with(failed).size(), static_cast<std::size_t>(kServers));
    EXPECT_EQ(peer.requests(), 2 * kServers);
    expect_answered_offline(client);
}

}  // namespace
