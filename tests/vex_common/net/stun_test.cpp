/*
 * Tests the STUN codec and the binding-request client. The codec tests parse the RFC 5769 sample
 * messages and check which unknown comprehension-required attributes are listed. They also damage
 * the IPv4 sample one field at a time to see each damaged copy rejected, and round-trip an encoded
 * request. The client tests run stun::binding_request over a UDP socket against StunPeer, a
 * scripted server whose script receives each request and its index and returns replies, some of
 * them decoys the client must ignore. ClientSettings holds the software name, the overall time-out
 * and the resend interval. A last test queries a real coturn server when one is installed.
 */
#include "net/stun.h"

#include <fmt/format.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "support/coro.h"
#include "support/stun_peer.h"
#include "support/hex.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "vex_common/net/proxy_peers/peers.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing_support::StunBytes;
using testing_support::StunPeer;

// Turns hex text into message bytes, so samples can be written out as hex strings.
StunBytes hex(std::string_view h) { return testing_support::from_hex(h); }

// RFC 5769 sample messages.
const StunBytes kRequest = hex(
    "000100582112a442b7e7a701bc34d686fa87dfae802200105354554e20746573"
    "7420636c69656e74002400046e0001ff80290008932ff9b151263b3600060009"
    "6576746a3a68367659202020000800149aeaa70cbfd8cb56781ef2b5b2d3f249"
    "c1b571a280280004e57a3bcf");
const StunBytes kIpv4Response = hex(
    "0101003c2112a442b7e7a701bc34d686fa87dfae8022000b7465737420766563"
    "746f7220002000080001a147e112a643000800142b91f599fd9e90c38c7489f9"
    "2af9ba53f06be7d780280004c07d4c96");
const StunBytes kIpv6Response = hex(
    "010100482112a442b7e7a701bc34d686fa87dfae8022000b7465737420766563"
    "746f7220002000140002a1470113a9faa5d3f179bc25f4b5bed2b9d900080014"
    "a382954e4be67bf11784c97c8292c275bfe3ed4180280004c8fb0b4c");
const stun::TransactionId kSampleId{0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};

// IPv6 addresses are bracketed so the port can follow, matching the expected strings below.
std::string text(const stun::Endpoint& e) {
    const auto a = e.address().to_string();
    return e.address().is_v6() ? fmt::format("[{}]:{}", a, e.port()) : fmt::format("{}:{}", a, e.port());
}

TEST(StunCodec, ReadsTheRfc5769Samples) {
    auto request = stun::parse_message(kRequest);
    ASSERT_TRUE(request) << request.error().message;
    EXPECT_EQ(request->type, stun::kBindingRequest);
    EXPECT_EQ(request->id, kSampleId);
    EXPECT_EQ(request->software, "STUN test client");
    // PRIORITY and USERNAME; ICE-CONTROLLED is comprehension-optional.
    EXPECT_EQ(request->unknown_required, (std::vector<std::uint16_t>{0x0024, 0x0006}));

    auto v4 = stun::parse_message(kIpv4Response);
    ASSERT_TRUE(v4) << v4.error().message;
    EXPECT_EQ(v4->type, stun::kBindingSuccess);
    EXPECT_EQ(v4->software, "test vector");  // length 11; the 12th byte is padding
    ASSERT_TRUE(v4->mapped_address());
    EXPECT_EQ(text(*v4->mapped_address()), "192.0.2.1:32853");

    auto v6 = stun::parse_message(kIpv6Response);
    ASSERT_TRUE(v6) << v6.error().message;
    ASSERT_TRUE(v6->mapped_address());
    EXPECT_EQ(text(*v6->mapped_address()), "[2001:db8:1234:5678:11:2233:4455:6677]:32853");
    // MESSAGE-INTEGRITY is understood (and, without credentials, ignored).
    EXPECT_TRUE(v4->unknown_required.empty());
    EXPECT_TRUE(v6->unknown_required.empty());
}

TEST(StunCodec, NotesUnknownComprehensionRequiredAttributes) {
    struct Case {
        std::uint16_t type;
        bool noted;
    } cases[] = {
        {0x0000, true},  {0x0006, true},  {0x0024, true},  {0x7fff, true},  {0x0008, false},
        {0x001c, false}, {0x0009, false}, {0x8000, false}, {0x8029, false}, {0xffff, false},
    };
    // Every message carries a SOFTWARE attribute, the case's attribute with a 4-byte value, and an
    // empty 0x7ffe. Because 0x7ffe is below 0x8000 and unknown, it is always listed after the
    // case's type, which shows the list follows attribute order. Types from 0x8000 up are
    // comprehension-optional and never listed; 0x0008, 0x001c and 0x0009 are not listed, so the
    // codec treats them as known.
    for (const auto& c : cases) {
        const auto m = stun::parse_message(testing_support::stun_message(
            0x0101, kIpv4Response, {{0x8022, {'x'}}, {c.type, {0, 0, 4, 0}}, {0x7ffe, {}}}));
        ASSERT_TRUE(m) << c.type << ": " << m.error().message;
        const auto want = c.noted ? std::vector<std::uint16_t>{c.type, 0x7ffe} : std::vector<std::uint16_t>{0x7ffe};
        EXPECT_EQ(m->unknown_required, want) << c.type;
    }
}

TEST(StunCodec, RejectsDamagedMessages) {
    struct Case {
        const char* name;
        std::function<void(StunBytes&)> damage;
    } cases[] = {
        {"empty", [](StunBytes& m) { m.clear(); }},
        {"header only, cut", [](StunBytes& m) { m.resize(19); }},
        {"leading bits", [](StunBytes& m) { m[0] |= 0x40; }},
        {"wrong cookie", [](StunBytes& m) { m[4] ^= 1; }},
        {"length not a multiple of 4", [](StunBytes& m) { m[3] = 0x3d; }},
        {"length beyond the datagram", [](StunBytes& m) { m[3] = 0x40; }},
        {"datagram beyond the length", [](StunBytes& m) { m.insert(m.end(), 4, 0); }},
        {"attribute past the end", [](StunBytes& m) { m[22] = 0xff; }},  // SOFTWARE length
        {"fingerprint mismatch", [](StunBytes& m) { m[24] ^= 1; }},      // a SOFTWARE byte
        {"fingerprint not last",
         [](StunBytes& m) {
             // A zero-length SOFTWARE attribute appended after FINGERPRINT.
             m.insert(m.end(), {0x80, 0x22, 0, 0});
             // Raising the header length by the 4 added bytes keeps the length consistent, so only
             // the attribute order is wrong.
             m[3] += 4;
         }},
        {"IPv4 address of IPv6 length", [](StunBytes& m) { m[41] = 0x02; }},  // family byte
        {"unknown family", [](StunBytes& m) { m[41] = 0x03; }},
    };
    // Each case changes one thing in an otherwise valid copy of the IPv4 sample; "leading bits"
    // sets one of the top two bits, which STUN requires to be zero. Every rejection must carry the
    // same "malformed STUN message: " prefix.
    for (const auto& c : cases) {
        StunBytes m = kIpv4Response;
        c.damage(m);
        auto parsed = stun::parse_message(m);
        EXPECT_FALSE(parsed) << c.name;
        if (!parsed) {
            EXPECT_TRUE(parsed.error().message.starts_with("malformed STUN message: ")) << c.name;
        }
    }
}

TEST(StunCodec, EncodesARequestWithSoftwareAndFallsBackToMappedAddress) {
    // Two fresh identifiers must differ, which a constant value would fail.
    const auto id = stun::random_transaction_id();
    EXPECT_NE(id, stun::random_transaction_id());
    const auto bytes = stun::encode_binding_request(id, "Nimbrel");
    // Header, then SOFTWARE: 7 bytes padded to 8.
    ASSERT_EQ(bytes.size(), 20u + 4 + 8);
    // The length field 0x000c is 12: the 4-byte attribute header plus the 7-byte name padded to 8.
    // Bytes 4 to 7 are the fixed magic cookie.
    EXPECT_EQ(StunBytes(bytes.begin(), bytes.begin() + 8), (StunBytes{0x00, 0x01, 0x00, 0x0c, 0x21, 0x12, 0xa4, 0x42}));
    EXPECT_EQ(StunBytes(bytes.begin() + 20, bytes.begin() + 24), (StunBytes{0x80, 0x22, 0x00, 0x07}));
    // The padding byte after the 7-byte name is zero.
    EXPECT_EQ(bytes.back(), 0);
    auto parsed = stun::parse_message(bytes);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->id, id);
    EXPECT_EQ(parsed->software, "Nimbrel");
    // An empty software name adds no attribute, leaving only the 20-byte header.
    EXPECT_EQ(stun::encode_binding_request(id, "").size(), 20u);

    // MAPPED-ADDRESS alone; with both, XOR-MAPPED-ADDRESS wins.
    const StunBytes v6 = testing_support::ipv6_bytes("2001:db8::7");
    const StunBytes other = testing_support::ipv6_bytes("2001:db8::8");
    // 0x0001 is the plain MAPPED-ADDRESS. The last argument of stun_address chooses the XOR form
    // used by 0x0020.
    auto plain = stun::parse_message(testing_support::stun_message(
        0x0101, bytes, {{0x0001, testing_support::stun_address(bytes, v6, 4000, false)}}));
    ASSERT_TRUE(plain && plain->mapped_address());
    EXPECT_EQ(text(*plain->mapped_address()), "[2001:db8::7]:4000");
    // The other address sits in MAPPED-ADDRESS at port 1, so picking the wrong attribute would
    // show as [2001:db8::8]:1.
    auto both = stun::parse_message(testing_support::stun_message(
        0x0101, bytes,
        {{0x0001, testing_support::stun_address(bytes, other, 1, false)},
         {0x0020, testing_support::stun_address(bytes, v6, 4000, true)}}));
    ASSERT_TRUE(both && both->mapped_address());
    EXPECT_EQ(text(*both->mapped_address()), "[2001:db8::7]:4000");
}

// ---- the client against a scripted server

using Reply = StunPeer::Reply;
// kGood is the address a passing case must report; kDecoy appears only in replies the client must
// not accept.
const StunBytes kGood = testing_support::ipv6_bytes("2001:db8::1");
const StunBytes kDecoy = testing_support::ipv6_bytes("2001:db8::bad");

// A success response to request with an XOR-MAPPED-ADDRESS of addr and port, which defaults to
// 5000 as in the expected texts.
StunBytes success(const StunBytes& request, const StunBytes& addr, std::uint16_t port = 5000) {
    return testing_support::stun_message(0x0101, request, {{0x0020, testing_support::stun_address(request, addr, port, true)}});
}

vex::Result<stun::Endpoint> query(const StunPeer& peer, stun::ClientSettings settings) {
    asio::io_context ctx;
    // Bound to the IPv6 wildcard on an ephemeral port, from which the query goes to the peer on
    // ::1.
    asio::ip::udp::socket socket(ctx, asio::ip::udp::endpoint(asio::ip::address_v6::any(), 0));
    stun::Endpoint server(asio::ip::address_v6::loopback(), peer.port());
    return testing_support::run(ctx, stun::binding_request(socket, server, settings));
}

// A reply of exactly `size` bytes whose first `answer` bytes are a complete
// success response; the rest lies beyond the length its header gives.
StunBytes longer_than_its_answer(const StunBytes& request, std::size_t answer, std::size_t size) {
    // bare gives the size of a response carrying only the address. The 0x8123 filler is sized so
    // its 4-byte header plus answer - bare.size() - 4 value bytes bring the message to answer
    // bytes. With answer 2048 and size 3000, 952 bytes of 0xee then follow the part the header
    // covers.
    const StunBytes bare = success(request, kDecoy);
    StunBytes m = testing_support::stun_message(
        0x0101, request,
        {{0x0020, testing_support::stun_address(request, kDecoy, 5000, true)}, {0x8123, StunBytes(answer - bare.size() - 4)}});
    m.resize(size, 0xee);
    return m;
}

// Settings under which a client that works never reaches a timer: answered
// cases end on the answer, so no resend or time-out can race it.
const stun::ClientSettings kPatient{"Nimbrel", 10s, 10s};
// Resends every 20 ms within a 10 s limit, for cases answered only after a later request.
const stun::ClientSettings kResending{"Nimbrel", 10s, 20ms};
// A 200 ms limit with resends every 50 ms, for cases that end without any accepted answer.
const stun::ClientSettings kShortLimit{"Nimbrel", 200ms, 50ms};

TEST(StunClient, AcceptsOnlyTheQueriedAddressWithItsTransactionId) {
    struct Case {
        const char* name;
        StunPeer::Script script;
        stun::ClientSettings settings;
        std::string want;      // mapped address text, or the start of the error
        std::size_t requests;  // at least; exactly when the settings cannot resend
    } cases[] = {
        {"good answer", [](auto& r, int) { return std::vector<Reply>{{success(r, kGood)}}; }, kPatient,
         "[2001:db8::1]:5000", 1},
        {"other port first",
         [](auto& r, int) { return std::vector<Reply>{{success(r, kDecoy), true}, {success(r, kGood), false, 30ms}}; },
         kPatient, "[2001:db8::1]:5000", 1},
        {"other transaction id first",
         [](auto& r, int) {
             StunBytes wrong = r;
             // Changing the last header byte changes the transaction id, so this success must be
             // dropped even though it arrives first.
             wrong[19] ^= 0xff;
             return std::vector<Reply>{{success(wrong, kDecoy)}, {success(r, kGood), false, 30ms}};
         },
         kPatient, "[2001:db8::1]:5000", 1},
        {"garbage first",
         [](auto& r, int) { return std::vector<Reply>{{StunBytes(40, 0xab)}, {success(r, kGood), false, 30ms}}; },
         kPatient, "[2001:db8::1]:5000", 1},
        {"datagram longer than the answer it starts with, first",
         [](auto& r, int) {
             // The decoy answer must not be taken from a 3000-byte datagram that runs past its
             // 2048-byte header length.
             return std::vector<Reply>{{longer_than_its_answer(r, 2048, 3000)}, {success(r, kGood), false, 30ms}};
         },
         kPatient, "[2001:db8::1]:5000", 1},
        {"answers the resent request",
         [](auto& r, int i) { return i == 0 ? std::vector<Reply>{} : std::vector<Reply>{{success(r, kGood)}}; },
         kResending, "[2001:db8::1]:5000", 2},
        {"decoys until the third request",
         [](auto& r, int i) {
             // The first two requests draw only a decoy, so the client must keep resending until
             // the third request gets the good answer.
             return i < 2 ? std::vector<Reply>{{success(r, kDecoy), true}} : std::vector<Reply>{{success(r, kGood)}};
         },
         kResending, "[2001:db8::1]:5000", 3},
        {"IPv4 mapped address",
         [](auto& r, int) {
             return std::vector<Reply>{{testing_support::stun_message(
                 0x0101, r, {{0x0020, testing_support::stun_address(r, {203, 0, 113, 7}, 9, true)}})}};
         },
         kPatient, "203.0.113.7:9", 1},
        {"unknown comprehension-optional attribute",
         [](auto& r, int) {
             return std::vector<Reply>{{testing_support::stun_message(
                 0x0101, r, {{0x8123, {1, 2}}, {0x0020, testing_support::stun_address(r, kGood, 5000, true)}})}};
         },
         kPatient, "[2001:db8::1]:5000", 1},
        {"unknown comprehension-required attribute",
         [](auto& r, int) {
             return std::vector<Reply>{{testing_support::stun_message(
                 0x0101, r, {{0x0020, testing_support::stun_address(r, kGood, 5000, true)}, {0x7fff, {1, 2}}})}};
         },
         kPatient, "error: STUN response with an unknown comprehension-required attribute 0x7fff", 1},
        {"error response",
         [](auto& r, int) {
             // An ERROR-CODE value: two zero bytes, then class 4 and number 20, which make code
             // 420, then the reason text.
             StunBytes code{0, 0, 4, 20};
             for (char c : std::string("Unknown")) code.push_back(static_cast<std::uint8_t>(c));
             return std::vector<Reply>{{testing_support::stun_message(0x0111, r, {{0x0009, code}})}};
         },
         kPatient, "error: STUN error response 420 Unknown", 1},
        {"no address",
         [](auto& r, int) { return std::vector<Reply>{{testing_support::stun_message(0x0101, r, {})}}; }, kPatient,
         "error: STUN response without a mapped address", 1},
        {"silence", [](auto&, int) { return std::vector<Reply>{}; }, kShortLimit, "error: no STUN response from [::1]:", 1},
        {"only decoys",
         [](auto& r, int) { return std::vector<Reply>{{success(r, kDecoy), true}}; }, kShortLimit,
         "error: no STUN response from [::1]:", 1},
    };
    for (auto& c : cases) {
        StunPeer peer(c.script);
        auto got = query(peer, c.settings);
        std::string seen = got ? text(*got) : "error: " + got.error().message;
        // Expectations are prefixes because the "no STUN response" text ends with a port chosen at
        // run time.
        EXPECT_TRUE(seen.starts_with(c.want)) << c.name << ": " << seen;
        // The peer notes a request before it answers; one the client sent
        // last, unanswered, may still be on its way.
        EXPECT_TRUE(testing_support::wait_until([&] { return peer.requests().size() >= c.requests; })) << c.name;
        auto requests = peer.requests();
        // Exact counts are checked only when the resend interval is not shorter than the time-out,
        // as with kPatient, so no resend can happen. With kResending or kShortLimit, extra
        // requests may race the answer or the deadline.
        if (c.settings.resend_interval >= c.settings.timeout) {
            EXPECT_EQ(requests.size(), c.requests) << c.name;
        }
        // Every resend repeats the first request byte for byte.
        for (const auto& r : requests) EXPECT_EQ(r, requests.front()) << c.name;
    }
}

TEST(StunClient, GetsTheMappedAddressFromCoturn) {
    if (!proxy_peers::have_program("turnserver")) GTEST_SKIP() << "coturn is not installed";
    testing_support::TempDir dir;
    std::uint16_t port = 0;
    {
        // A free UDP port on ::1.
        asio::io_context ctx;
        // Binding port 0 lets the system pick a free port. The socket closes at the end of this
        // block, so coturn can then bind that port.
        asio::ip::udp::socket probe(ctx, asio::ip::udp::endpoint(asio::ip::address_v6::loopback(), 0));
        port = probe.local_endpoint().port();
    }
    // --stun-only and the disabled TLS, DTLS and CLI limit coturn to plain STUN on ::1. The log,
    // pid and user database files go into the temporary directory.
    proxy_peers::Child coturn({"turnserver", "--stun-only", "-n", "--no-cli", "--no-tls", "--no-dtls",
                               "-L", "::1", "-p", std::to_string(port), "--no-stdout-log",
                               "--log-file", (dir / "turn.log").string(), "--pidfile", (dir / "turn.pid").string(),
                               "--userdb", (dir / "turn.db").string()});
    asio::io_context ctx;
    asio::ip::udp::socket socket(ctx, asio::ip::udp::endpoint(asio::ip::address_v6::loopback(), 0));
    stun::Endpoint server(asio::ip::address_v6::loopback(), port);
    // Resent every 100 ms until coturn listens.
    auto got = testing_support::run(ctx, stun::binding_request(socket, server, {"Nimbrel", 10s, 100ms}));
    ASSERT_TRUE(got) << got.error().message;
    // Over loopback no address translation happens, so the mapped address equals the socket's own
    // local endpoint.
    EXPECT_EQ(*got, socket.local_endpoint());
}

}  // namespace
