// What a rendezvous server's reply costs the real service in memory: a NAT
// reply padded with megabytes of fields the schema does not know raises the
// service's peak resident memory by a small multiple of the reply's size.
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "service/harness.h"
#include "support/rendezvous_peer.h"
#include "support/stun_peer.h"
#include "support/temp_dir.h"

namespace {

using namespace service_harness;
using testing_support::pb_bytes;
using testing_support::pb_int32;
using testing_support::RendezvousPeer;
using testing_support::StunPeer;

constexpr std::size_t kPadding = 16 << 20;
// Both connections of the NAT test get the reply (with the same port, so a
// type is stored and the test ends). One reception holds the received frame
// and the unknown fields, each about the reply's size, plus the sanitizer's
// shadow; kept as one record per field they cost 13 to 24 times that.
constexpr double kGrowthPerReplyByte = 6;

std::string repeat(const std::string& piece, std::size_t total) {
    std::string out;
    out.reserve(total);
    while (out.size() + piece.size() <= total) out += piece;
    return out;
}

struct Case {
    const char* name;
    std::string envelope;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const std::string kPort = pb_int32(1, 7000);

std::vector<Case> cases() {
    return {
        // The smallest unknown field, at the envelope.
        {"EnvelopeVarints", pb_bytes(21, kPort) + repeat(std::string("\x08\x00", 2), kPadding)},
        // Unknown fields of every wire type inside the reply.
        {"ReplyFieldsOfEveryWireType",
         pb_bytes(21, kPort + repeat(std::string("\x18\x00\x2a\x00\x25\0\0\0\0\x31\0\0\0\0\0\0\0\0", 18), kPadding))},
        // Inside the reply's server list, between its known fields.
        {"ServerListFields",
         pb_bytes(21, kPort + pb_bytes(2, pb_int32(1, 5) + repeat(std::string("\x18\x00", 2), kPadding) +
                                              pb_bytes(2, "127.0.0.1:21116")))},
    };
}

class PeerMemoryTest : public ServiceHarness, public ::testing::WithParamInterface<Case> {};

TEST_P(PeerMemoryTest, PeakMemoryGrowsBySmallMultipleOfReply) {
    const std::string envelope = GetParam().envelope;
    RendezvousPeer peer([&](int) { return RendezvousPeer::Answer::other(envelope); });
    StunPeer stun([](auto&, int) { return std::vector<StunPeer::Reply>{}; });
    // Websockets allowed at start, so an option map without them turns
    // direct UDP on and starts the NAT test.
    std::filesystem::create_directories(config_path("2").parent_path());
    testing_support::write_file(config_path("2"), "[options]\nallow-websocket = 'Y'\n");
    StartOptions options;
    options.env["NIMBREL_STUN_SERVERS"] = stun.address();
    // The sanitizer's quarantine would keep freed memory resident; without it
    // the peak shows what the service holds at once, as a release build does.
    const char* asan = std::getenv("ASAN_OPTIONS");
    options.env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":quarantine_size_mb=0";
    auto& service = start_ready(options);
    auto client = connect();
    const long before = proc_status_kb(service.pid(), "VmHWM");
    ASSERT_GT(before, 0);

    ASSERT_TRUE(client.send_frame(R"({"t":"Options","c":{"custom-rendezvous-server":")" + peer.address() + "\"}}"));
    ASSERT_TRUE(wait_log("Tested nat type: ASYMMETRIC in ", 60000ms));
    const long after = proc_status_kb(service.pid(), "VmHWM");
    const double growth = static_cast<double>(after - before) * 1024;
    std::cout << "[ memory ] peak grew by " << growth / static_cast<double>(envelope.size())
              << " times the reply's size\n";
    EXPECT_LE(growth, kGrowthPerReplyByte * static_cast<double>(envelope.size()))
        << "peak grew from " << before << " kB to " << after << " kB for a reply of " << envelope.size() / 1024
        << " kB";
}

INSTANTIATE_TEST_SUITE_P(Replies, PeerMemoryTest, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
