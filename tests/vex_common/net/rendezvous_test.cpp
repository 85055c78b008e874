#include "net/rendezvous.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>

#include "support/hex.h"
#include "support/rendezvous_peer.h"
#include "support/temp_dir.h"

namespace {

using rendezvous::Bytes;
using rendezvous::NatProbeReply;
using rendezvous::NatProbeRequest;
using rendezvous::RendezvousEnvelope;
using rendezvous::ServerListUpdate;

Bytes hex(std::string_view h) { return testing_support::from_hex(h); }
Bytes as_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string from_hex_text(std::string_view h) {
    const Bytes b = hex(h);
    return std::string(b.begin(), b.end());
}

NatProbeRequest request(std::int32_t serial) {
    NatProbeRequest r;
    r.serial = serial;
    return r;
}

Bytes encode(const RendezvousEnvelope& e) {
    auto r = RendezvousEnvelope::encode(e);
    EXPECT_TRUE(r);
    return r ? *r : Bytes{};
}

RendezvousEnvelope decode_ok(const Bytes& b) {
    auto r = RendezvousEnvelope::decode(b);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? std::move(*r) : RendezvousEnvelope{};
}

TEST(Rendezvous, NatProbeRequestBytes) {
    EXPECT_EQ(encode(RendezvousEnvelope::with_nat_probe_request(request(3))), hex("a2 01 02 08 03"));
    EXPECT_EQ(encode(RendezvousEnvelope::with_nat_probe_request(request(0))), hex("a2 01 00"));
    // Negative int32: sign-extended, ten bytes.
    EXPECT_EQ(encode(RendezvousEnvelope::with_nat_probe_request(request(-1))),
              hex("a2 01 0b 08 ff ff ff ff ff ff ff ff ff 01"));
    EXPECT_EQ(decode_ok(hex("a2 01 02 08 03")).nat_probe_request()->serial, 3);

    // Nothing in, nothing out.
    const auto empty = decode_ok({});
    EXPECT_EQ(empty.field_number(), 0u);
    EXPECT_TRUE(encode(empty).empty());
}

TEST(Rendezvous, LaterAlternativeReplacesWithoutMerging) {
    // 21 {port 7, update {serial 1}} then 21 {update {servers ["b"]}}.
    const Bytes twice = hex("aa 01 06 08 07 12 02 08 01  aa 01 05 12 03 12 01 62");
    const auto e = decode_ok(twice);
    ASSERT_TRUE(e.nat_probe_reply());
    EXPECT_EQ(e.nat_probe_reply()->port, 0);
    ASSERT_TRUE(e.nat_probe_reply()->server_update);
    EXPECT_EQ(e.nat_probe_reply()->server_update->serial, 0);
    EXPECT_EQ(e.nat_probe_reply()->server_update->rendezvous_servers, std::vector<std::string>{"b"});

    // 20 then 21: 21 wins.
    const auto f = decode_ok(hex("a2 01 02 08 03  aa 01 02 08 09"));
    EXPECT_EQ(f.field_number(), 21u);
    EXPECT_EQ(f.nat_probe_reply()->port, 9);

    // A nested message field given twice is replaced too.
    const auto g = decode_ok(hex("aa 01 08 12 02 08 05 12 02 08 06"));
    EXPECT_EQ(g.nat_probe_reply()->server_update->serial, 6);
}

TEST(Rendezvous, UnknownFieldsAreKeptAndWrittenAfterKnownOnes) {
    // Field 30 varint 5 before the alternative; written again after it.
    const auto e = decode_ok(hex("f0 01 05  a2 01 02 08 03"));
    EXPECT_EQ(e.unknown.bytes, hex("f0 01 05"));
    EXPECT_EQ(encode(e), hex("a2 01 02 08 03  f0 01 05"));

    // serial sent as length-delimited: kept as unknown, serial stays 0.
    const auto w = decode_ok(hex("a2 01 03 0a 01 41"));
    ASSERT_TRUE(w.nat_probe_request());
    EXPECT_EQ(w.nat_probe_request()->serial, 0);
    EXPECT_EQ(w.nat_probe_request()->unknown.bytes, hex("0a 01 41"));
    EXPECT_EQ(encode(w), hex("a2 01 03 0a 01 41"));
}

TEST(Rendezvous, UnknownFieldsRoundTripByteExactAtEveryLevel) {
    // Each input holds unknown fields of every wire type around known ones;
    // what is written back is the known fields, then each message's unknown
    // fields as they came, in order (groups are dropped).
    struct Case {
        const char* name;
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"envelope: every wire type, an alternative's number with the wrong wire type is unknown",
         "a0 01 07  f1 01 0102030405060708  f5 01 0a0b0c0d  fa 01 02 6869",
         "a0 01 07  f1 01 0102030405060708  f5 01 0a0b0c0d  fa 01 02 6869"},
        {"envelope: around and between alternatives, the last one kept",
         "f0 01 01  a2 01 02 08 03  f5 01 0a0b0c0d  aa 01 02 08 09  fa 01 00",
         "aa 01 02 08 09  f0 01 01  f5 01 0a0b0c0d  fa 01 00"},
        {"envelope: non-canonical tags and values stay as they came",
         "f0 81 00 85 80 00  fa 81 80 00 81 00 61",
         "f0 81 00 85 80 00  fa 81 80 00 81 00 61"},
        {"envelope: groups are dropped, the fields around them kept in order",
         "f0 01 01  f3 01 08 01 fb 01 0a 00 fc 01 f4 01  f0 01 02  0b 0c  f0 01 03",
         "f0 01 01  f0 01 02  f0 01 03"},
        {"reply and its server list, each with its own",
         "aa 01 27  18 07  08 05  12 15 1d 01020304 08 01 12 01 61 19 0102030405060708 22 00  3a 01 78  "
         "21 1112131415161718",
         "aa 01 27  08 05  12 15 08 01 12 01 61 1d 01020304 19 0102030405060708 22 00  18 07  3a 01 78  "
         "21 1112131415161718"},
        {"int64 holder inside field 9",
         "4a 0b 42 04 10 01 08 07 1d 00000000",
         "4a 0b 42 04 08 07 10 01 1d 00000000"},
        {"oneof member and unknown fields in field 11",
         "5a 06 60 01 30 01 68 02",
         "5a 06 30 01 60 01 68 02"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto e = decode_ok(hex(c.in));
        EXPECT_EQ(encode(e), hex(c.out));
        EXPECT_EQ(decode_ok(encode(e)), e);
    }
}

#if defined(__SANITIZE_ADDRESS__)
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, std::size_t),
                                                         void (*)(const volatile void*));
extern "C" std::size_t __sanitizer_get_allocated_size(const volatile void*);

// Heap bytes allocated and not yet freed, counted through the sanitizer's
// allocation hooks (which stay installed once set).
std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_peak{0};

void on_malloc(const volatile void*, std::size_t size) {
    const std::int64_t now = g_live.fetch_add(static_cast<std::int64_t>(size)) + static_cast<std::int64_t>(size);
    for (std::int64_t p = g_peak.load(); now > p && !g_peak.compare_exchange_weak(p, now);) {
    }
}
void on_free(const volatile void* ptr) {
    g_live.fetch_sub(static_cast<std::int64_t>(__sanitizer_get_allocated_size(ptr)));
}

// The most heap that `fn` held at once beyond what was held when it began.
std::optional<std::int64_t> heap_peak_during(const std::function<void()>& fn) {
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
    if (!installed) return std::nullopt;
    const std::int64_t start = g_live.load();
    g_peak = start;
    fn();
    return g_peak.load() - start;
}
#else
std::optional<std::int64_t> heap_peak_during(const std::function<void()>&) { return std::nullopt; }
#endif

TEST(Rendezvous, DecodingHoldsNoMoreThanTheBytesThatCame) {
    // MiBs of the smallest fields the schema does not know, of every wire
    // type and at every level, and deeply nested groups.
    const std::size_t n = 1 << 20;
    auto repeat = [](std::string_view h, std::size_t count) {
        const std::string piece = from_hex_text(h);
        std::string out;
        for (std::size_t i = 0; i < count; ++i) out += piece;
        return out;
    };
    const std::string port = testing_support::pb_int32(1, 7000);
    const std::string reply = testing_support::pb_bytes(21, port);
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    const std::string top = repeat("08 00  12 00  1d 00000000  19 0000000000000000", n / 8);
    const std::string body = repeat("18 00  2a 00  25 00000000  31 0000000000000000", n / 8);
    const std::string list = repeat("18 00", n);
    const std::string server = testing_support::pb_bytes(2, "127.0.0.1:21116");
    const std::string with_list =
        testing_support::pb_bytes(21, port + testing_support::pb_bytes(2, list + server));
    const Case cases[] = {
        {"envelope", top + reply, reply + top},
        {"reply", testing_support::pb_bytes(21, body + port), testing_support::pb_bytes(21, port + body)},
        {"server list", with_list, testing_support::pb_bytes(21, port + testing_support::pb_bytes(2, server + list))},
        {"nested groups", repeat("0b", n) + repeat("0c", n) + reply, reply},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes in = as_bytes(c.in);
        RendezvousEnvelope e;
        const auto peak = heap_peak_during([&] { e = decode_ok(in); });
        EXPECT_EQ(encode(e), as_bytes(c.out));
        if (!peak) GTEST_SKIP() << "heap counting needs the address sanitizer's allocator";
        // The known fields' own records come on top.
        EXPECT_LE(*peak, static_cast<std::int64_t>(in.size()) + 4096);
    }
}

TEST(Rendezvous, Int32RangeAndBoolValues) {
    struct Case {
        const char* varint;
        bool ok;
        std::int32_t value;
    };
    const Case cases[] = {
        {"80 80 80 80 08", false, 0},                 // 2^31
        {"ff ff ff ff 0f", false, 0},                 // 32-bit form of -1
        {"ff ff ff ff 07", true, INT32_MAX},
        {"ff ff ff ff ff ff ff ff ff 01", true, -1},  // 10-byte -1
        {"80 80 80 80 f8 ff ff ff ff 01", true, INT32_MIN},
        {"ff ff ff ff f7 ff ff ff ff 01", false, 0},  // INT32_MIN - 1
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.varint);
        const Bytes v = hex(c.varint);
        Bytes msg = {0x08};
        msg.insert(msg.end(), v.begin(), v.end());
        Bytes env = {0xa2, 0x01, static_cast<std::uint8_t>(msg.size())};
        env.insert(env.end(), msg.begin(), msg.end());
        auto r = RendezvousEnvelope::decode(env);
        ASSERT_EQ(r.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(r->nat_probe_request()->serial, c.value);
        }
    }

    // bool: any non-zero varint is true and is written back as 1.
    const auto b = decode_ok(hex("3a 02 10 02"));
    ASSERT_TRUE(b.get_if<7>());
    EXPECT_TRUE(b.get_if<7>()->b2);
    EXPECT_EQ(encode(b), hex("3a 02 10 01"));
}

TEST(Rendezvous, WriteRulesForRepeatedOneofAndNested) {
    // An empty server name is still written.
    RendezvousEnvelope s;
    s.set<14>(ServerListUpdate{.serial = 0, .rendezvous_servers = {"a", "", "b"}, .unknown = {}});
    EXPECT_EQ(encode(s), hex("72 08 12 01 61 12 00 12 01 62"));
    EXPECT_EQ(decode_ok(encode(s)), s);

    // Oneof member 6 = false is written, after field 11.
    RendezvousEnvelope o;
    rendezvous::Msg11 m11;
    m11.y11 = {1};
    m11.choice.emplace<bool>(false);
    o.set<11>(m11);
    EXPECT_EQ(encode(o), hex("5a 05 5a 01 01 30 00"));
    EXPECT_EQ(decode_ok(encode(o)), o);
    // A later oneof member replaces the earlier one.
    const auto swapped = decode_ok(hex("5a 04 28 07 30 01"));
    EXPECT_TRUE(std::holds_alternative<bool>(swapped.get_if<11>()->choice));

    // The int64 holder present but empty: field 8 with length 0.
    RendezvousEnvelope n;
    rendezvous::Msg9 m9;
    m9.m8.emplace();
    n.set<9>(m9);
    EXPECT_EQ(encode(n), hex("4a 02 42 00"));
    EXPECT_EQ(decode_ok(encode(n)), n);

    // Fields 17 and 26 share a type but stay apart.
    RendezvousEnvelope a26;
    a26.set<26>(rendezvous::Msg17{.s1 = "x", .unknown = {}});
    EXPECT_EQ(encode(a26), hex("d2 01 03 0a 01 78"));
    EXPECT_EQ(decode_ok(encode(a26)).field_number(), 26u);
}

TEST(Rendezvous, MalformedInputIsRejected) {
    const char* cases[] = {
        "a2",                  // truncated tag
        "a2 01",               // missing length
        "a2 01 05 08",         // length past the end
        "a2 01 02 08",         // nested length past its own end (and truncated)
        "a2 01 01 08",         // truncated varint inside
        "00 00",               // field number 0
        "f6 01",               // wire type 6
        "f7 01",               // wire type 7
        "f4 01",               // end group outside a group
        "f3 01 08 01",         // group never closed
        "f3 01 fc 01",         // group closed by another field's end
        "8a 01 02 0a 00 ff",   // trailing bytes that are not a tag
        "8a 01 03 0a 01 ff",   // string that is not UTF-8 (field 17)
        "ff ff ff ff ff ff ff ff ff ff 01",  // varint over 64 bits
    };
    for (const char* c : cases) {
        SCOPED_TRACE(c);
        EXPECT_FALSE(RendezvousEnvelope::decode(hex(c)));
    }
}

TEST(Rendezvous, GroupsAreSkippedWithoutRecursion) {
    // A nested group with content is skipped; the rest still decodes.
    const auto e = decode_ok(hex("f3 01 08 01 fb 01 0a 00 fc 01 f4 01  a2 01 02 08 03"));
    EXPECT_EQ(e.nat_probe_request()->serial, 3);
    EXPECT_TRUE(e.unknown.empty());

    // A million start-group tags: an error, not a stack overflow.
    Bytes deep;
    for (int i = 0; i < 1000000; ++i) {
        deep.push_back(0xf3);
        deep.push_back(0x01);
    }
    EXPECT_FALSE(RendezvousEnvelope::decode(deep));
    // The same depth, closed again, is accepted.
    for (int i = 0; i < 1000000; ++i) {
        deep.push_back(0xf4);
        deep.push_back(0x01);
    }
    EXPECT_TRUE(RendezvousEnvelope::decode(deep));
}

TEST(Rendezvous, GroupsAreMatchedByNumberAtEveryTagLength) {
    // Group numbers whose tags take one to five bytes, alone and nested; each
    // group holds a field, and a request follows that must still decode.
    struct Case {
        const char* name;
        const char* groups;
        bool accepted;
    };
    const Case cases[] = {
        {"1", "0b 08 01 0c", true},
        {"127", "fb 07 08 01 fc 07", true},
        {"128", "83 08 08 01 84 08", true},
        {"16383", "fb ff 07 08 01 fc ff 07", true},
        {"16384", "83 80 08 08 01 84 80 08", true},
        {"2097152", "83 80 80 08 08 01 84 80 80 08", true},
        {"536870911, the largest", "fb ff ff ff 0f 08 01 fc ff ff ff 0f", true},
        {"128 around 16384 around 127 around 1",
         "83 08 83 80 08 fb 07 0b 08 01 0c fc 07 84 80 08 84 08", true},
        {"128 closed by 129", "83 08 08 01 8c 08", false},
        {"129 closed by 128", "8b 08 08 01 84 08", false},
        {"16384 closed by 128", "83 80 08 08 01 84 08", false},
        {"128 around 16384, closed in the wrong order", "83 08 83 80 08 84 08 84 80 08", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes in = hex(c.groups);
        const Bytes request = hex("a2 01 02 08 03");
        in.insert(in.end(), request.begin(), request.end());
        const auto e = RendezvousEnvelope::decode(in);
        ASSERT_EQ(e.has_value(), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(e->nat_probe_request()->serial, 3);
        }
    }
}

std::string run_command(const std::string& cmd, int& status) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) {
        status = -1;
        return out;
    }
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    status = ::pclose(p);
    return out;
}

const std::string kProtoDir = NIMBREL_SOURCE_DIR "/libs/vex_common/protos";

TEST(Rendezvous, ProtocDecodesOurEncoding) {
    NatProbeReply reply;
    reply.port = 40000;
    reply.server_update.emplace();
    reply.server_update->serial = -2;
    reply.server_update->rendezvous_servers = {"r1.example.test:21116", "", "[::1]:21116"};
    RendezvousEnvelope e;
    e.set<21>(reply);

    testing_support::TempDir dir;
    const auto bin = dir / "reply.bin";
    const Bytes bytes = encode(e);
    std::ofstream(bin, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    int status = 0;
    const std::string text = run_command("protoc --proto_path=" + kProtoDir +
                                             " --decode=rendezvous.RendezvousEnvelope rendezvous.proto < " +
                                             bin.string(),
                                         status);
    ASSERT_EQ(status, 0) << text;
    EXPECT_EQ(text,
              "alt21 {\n"
              "  port: 40000\n"
              "  server_update {\n"
              "    serial: -2\n"
              "    rendezvous_servers: \"r1.example.test:21116\"\n"
              "    rendezvous_servers: \"\"\n"
              "    rendezvous_servers: \"[::1]:21116\"\n"
              "  }\n"
              "}\n");
}

std::vector<Bytes> read_frames(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    const Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<Bytes> out;
    for (std::size_t i = 0; i + 4 <= data.size();) {
        const std::uint32_t n = data[i] | data[i + 1] << 8 | data[i + 2] << 16 | std::uint32_t{data[i + 3]} << 24;
        out.emplace_back(data.begin() + i + 4, data.begin() + i + 4 + n);
        i += 4 + n;
    }
    return out;
}

TEST(Rendezvous, EveryFieldOfEveryAlternativeAgreesWithPythonProtobuf) {
    // Python fills every field of every alternative (each oneof member in
    // turn); we decode, must recognise every field, and encode again; Python
    // parses our bytes and compares with what it sent.
    testing_support::TempDir dir;
    const std::string peer = "/usr/bin/python3 " NIMBREL_SOURCE_DIR "/tests/vex_common/net/peers/proto_peer.py";
    int status = 0;
    std::string out = run_command("protoc --python_out=" + dir.str() + " --proto_path=" + kProtoDir +
                                      " rendezvous.proto 2>&1",
                                  status);
    ASSERT_EQ(status, 0) << out;
    const auto theirs = dir / "theirs.bin";
    out = run_command(peer + " gen " + dir.str() + " " + theirs.string() + " 2>&1", status);
    ASSERT_EQ(status, 0) << out;

    const auto frames = read_frames(theirs);
    ASSERT_EQ(frames.size(), 42u);
    std::string ours;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        auto e = RendezvousEnvelope::decode(frames[i]);
        ASSERT_TRUE(e) << e.error().message;
        EXPECT_EQ(e->field_number(), 6 + i / 2);
        EXPECT_TRUE(e->unknown.empty());
        std::visit(
            [](const auto& m) {
                if constexpr (requires { m.unknown; }) {
                    EXPECT_TRUE(m.unknown.empty());
                }
            },
            e->alternative);
        const Bytes b = encode(*e);
        const std::uint32_t n = static_cast<std::uint32_t>(b.size());
        for (int k = 0; k < 4; ++k) ours.push_back(static_cast<char>(n >> (8 * k)));
        ours.append(b.begin(), b.end());
    }
    const auto ours_path = dir / "ours.bin";
    std::ofstream(ours_path, std::ios::binary) << ours;
    out = run_command(peer + " check " + dir.str() + " " + theirs.string() + " " + ours_path.string() + " 2>&1",
                      status);
    EXPECT_EQ(status, 0) << out;
}

}  // namespace
