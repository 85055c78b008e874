#include "net/bytes_codec.h"

#include <sys/mman.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <optional>
#include <string>

namespace {

using bytes_codec::AwaitingHeader;
using bytes_codec::AwaitingPayload;
using bytes_codec::Bytes;
using bytes_codec::BytesMut;
using bytes_codec::FrameCodec;

Bytes pattern(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + 7);
    return b;
}

Bytes contents(const BytesMut& buf) { return Bytes(buf.data(), buf.data() + buf.size()); }

void feed(BytesMut& buf, std::initializer_list<std::uint8_t> bytes) {
    buf.append(std::span<const std::uint8_t>(bytes.begin(), bytes.size()));
}

struct HeaderCase {
    std::uint64_t n;
    Bytes header;
};

TEST(FrameCodec, ShortestHeaderAtEveryBoundary) {
    const HeaderCase cases[] = {
        {0, {0x00}},
        {5, {0x14}},
        {63, {0xFC}},
        {64, {0x01, 0x01}},
        {300, {0xB1, 0x04}},
        {16383, {0xFD, 0xFF}},
        {16384, {0x02, 0x00, 0x01}},
        {4194303, {0xFE, 0xFF, 0xFF}},
        {4194304, {0x03, 0x00, 0x00, 0x01}},
        {1073741823, {0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        const auto h = bytes_codec::frame_header(c.n);
        ASSERT_TRUE(h);
        EXPECT_EQ(Bytes(h->bytes, h->bytes + h->len), c.header);
        // Whole frames up to a few MiB go through the real encoder and back.
        if (c.n <= 4194304) {
            BytesMut out;
            const Bytes payload = pattern(c.n);
            ASSERT_TRUE(bytes_codec::encode_frame(false, payload, out));
            const Bytes wire = contents(out);
            ASSERT_EQ(wire.size(), c.header.size() + c.n);
            EXPECT_TRUE(std::equal(c.header.begin(), c.header.end(), wire.begin()));
            FrameCodec codec;
            auto frame = bytes_codec::decode_frame(codec, out);
            ASSERT_TRUE(frame && *frame);
            EXPECT_EQ(**frame, payload);
            EXPECT_TRUE(out.empty());
            EXPECT_EQ(codec.decode_state, bytes_codec::DecodeState(AwaitingHeader{}));
        }
    }
    EXPECT_FALSE(bytes_codec::frame_header(1073741824));
}

TEST(FrameCodec, OverflowLeavesSendBufferUntouched) {
    // 1 GiB of readable address space without touching any memory.
    const std::size_t n = 1073741824;
    void* p = ::mmap(nullptr, n, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    BytesMut out;
    feed(out, {0xAA});
    const std::span<const std::uint8_t> huge(static_cast<std::uint8_t*>(p), n);
    auto r = bytes_codec::encode_frame(false, huge, out);
    ::munmap(p, n);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, vex::ErrorKind::InvalidInput);
    EXPECT_EQ(r.error().message, "Overflow");
    EXPECT_EQ(contents(out), Bytes{0xAA});
}

TEST(FrameCodec, PartialHeaderAndPayloadWaitWithoutRereading) {
    FrameCodec codec;
    BytesMut buf;
    // A four-byte header announced, three bytes present: nothing consumed.
    feed(buf, {0x03, 0x00, 0x00});
    auto r = bytes_codec::decode_frame(codec, buf);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_EQ(buf.size(), 3u);
    EXPECT_EQ(codec.decode_state, bytes_codec::DecodeState(AwaitingHeader{}));

    // Fourth header byte: 4194304 bytes announced; the header is consumed.
    feed(buf, {0x01});
    r = bytes_codec::decode_frame(codec, buf);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_TRUE(buf.empty());
    EXPECT_EQ(codec.decode_state, bytes_codec::DecodeState(AwaitingPayload{4194304}));

    // Payload in pieces; the payload's own first bytes look like a header,
    // which must not be read as one.
    Bytes payload = pattern(4194304);
    payload[0] = 0x03;
    std::size_t sent = 0;
    while (sent < payload.size()) {
        const std::size_t step = std::min<std::size_t>(100000, payload.size() - sent);
        buf.append(std::span<const std::uint8_t>(payload.data() + sent, step));
        sent += step;
        r = bytes_codec::decode_frame(codec, buf);
        ASSERT_TRUE(r);
        if (sent < payload.size()) {
            ASSERT_FALSE(*r);
        }
    }
    ASSERT_TRUE(*r);
    EXPECT_EQ(**r, payload);
    EXPECT_TRUE(buf.empty());
}

TEST(FrameCodec, ByteByByteStreamOfSeveralFrames) {
    const std::vector<Bytes> payloads = {Bytes{}, pattern(5), pattern(64), Bytes{}, pattern(16384), pattern(1)};
    BytesMut wire;
    for (const auto& p : payloads) ASSERT_TRUE(bytes_codec::encode_frame(false, p, wire));
    // The empty payload is the single byte 00.
    EXPECT_EQ(wire[0], 0x00);
    const Bytes all = contents(wire);

    FrameCodec codec;
    BytesMut buf;
    std::vector<Bytes> got;
    for (std::uint8_t b : all) {
        buf.append(b);
        for (;;) {
            auto r = bytes_codec::decode_frame(codec, buf);
            ASSERT_TRUE(r);
            if (!*r) break;
            got.emplace_back((*r)->begin(), (*r)->end());
        }
    }
    EXPECT_EQ(got, payloads);
    EXPECT_TRUE(buf.empty());
}

TEST(FrameCodec, FramesInOneBufferComeOutOnePerCall) {
    BytesMut buf;
    // Two frames, the second behind the non-minimal two-byte header 15 00.
    feed(buf, {0x08, 'h', 'i', 0x15, 0x00, 'h', 'e', 'l', 'l', 'o'});
    FrameCodec codec;
    auto a = bytes_codec::decode_frame(codec, buf);
    ASSERT_TRUE(a && *a);
    EXPECT_EQ(**a, (Bytes{'h', 'i'}));
    EXPECT_EQ(buf.size(), 7u);
    auto b = bytes_codec::decode_frame(codec, buf);
    ASSERT_TRUE(b && *b);
    EXPECT_EQ(**b, (Bytes{'h', 'e', 'l', 'l', 'o'}));
    auto c = bytes_codec::decode_frame(codec, buf);
    ASSERT_TRUE(c);
    EXPECT_FALSE(*c);
}

TEST(FrameCodec, MaxPayloadLimit) {
    FrameCodec codec;
    codec.max_payload = 5;
    BytesMut buf;
    feed(buf, {0x14, 1, 2, 3, 4, 5});  // exactly the limit: accepted
    auto ok = bytes_codec::decode_frame(codec, buf);
    ASSERT_TRUE(ok && *ok);
    EXPECT_EQ((*ok)->size(), 5u);

    feed(buf, {0x18, 1, 2, 3, 4, 5, 6});  // one above
    auto r = bytes_codec::decode_frame(codec, buf);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, vex::ErrorKind::InvalidData);
    EXPECT_EQ(r.error().message, "Too big packet");
    EXPECT_EQ(buf.size(), 7u);
    EXPECT_EQ(codec.decode_state, bytes_codec::DecodeState(AwaitingHeader{}));
}

TEST(FrameCodec, RawModeHasNoHeader) {
    BytesMut out;
    ASSERT_TRUE(bytes_codec::encode_frame(true, Bytes{1, 2, 3}, out));
    EXPECT_EQ(contents(out), (Bytes{1, 2, 3}));

    FrameCodec codec;
    codec.raw = true;
    BytesMut buf;
    auto none = bytes_codec::decode_frame(codec, buf);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    feed(buf, {0xFF, 0xFF, 0xFF, 0xFF, 9});
    auto all = bytes_codec::decode_frame(codec, buf);
    ASSERT_TRUE(all && *all);
    EXPECT_EQ(**all, (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 9}));
    EXPECT_TRUE(buf.empty());
}

// Reads as a framed reader does: into the room read_room gives, `step`
// bytes at most, taken from `wire` at `at`. Returns where they went.
std::span<std::uint8_t> read_from(const Bytes& wire, std::size_t& at, std::size_t step, FrameCodec& codec,
                                  BytesMut& buf) {
    auto room = bytes_codec::read_room(codec, buf, 4096);
    room = room.first(std::min({room.size(), step, wire.size() - at}));
    std::copy_n(wire.begin() + static_cast<std::ptrdiff_t>(at), room.size(), room.begin());
    bytes_codec::commit_read(codec, buf, room.size());
    at += room.size();
    return room;
}

TEST(FrameCodec, HugeAnnouncementReservesOnlyAheadOfArrivedBytes) {
    FrameCodec codec;
    BytesMut buf;
    // 1 GiB - 1 announced, ten bytes present.
    feed(buf, {0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    auto r = bytes_codec::decode_frame(codec, buf);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_LE(codec.payload.spare_capacity(), bytes_codec::kMaxReserveAhead);

    // As the payload arrives (past the size where the buffer changes its
    // storage), room never runs further ahead than the bound.
    const Bytes chunk = pattern(50000);
    std::size_t arrived = 10;
    while (arrived < (3u << 20)) {
        std::size_t at = 0;
        while (at < chunk.size()) {
            read_from(chunk, at, chunk.size(), codec, buf);
            EXPECT_LE(codec.payload.spare_capacity(), bytes_codec::kMaxReserveAhead);
        }
        arrived += chunk.size();
        ASSERT_TRUE(bytes_codec::decode_frame(codec, buf));
    }
    EXPECT_EQ(codec.payload.size(), arrived);
    EXPECT_EQ(codec.payload[10], chunk[0]);
    EXPECT_EQ(codec.payload[arrived - 1], chunk.back());
    EXPECT_LE(buf.capacity(), 4096u + 14);
}

// Peak memory for a frame is its size plus one read buffer: after the
// header, the payload is read straight into the buffer that is handed out,
// and the read buffer never holds more than one read.
TEST(FrameCodec, PayloadIsReadIntoTheBufferHandedOut) {
    constexpr std::size_t kRead = 4096;
    for (const std::size_t size : {std::size_t{100}, std::size_t{5000}, std::size_t{200000}, std::size_t{3} << 20}) {
        SCOPED_TRACE(size);
        const Bytes payload = pattern(size);
        BytesMut wire;
        ASSERT_TRUE(bytes_codec::encode_frame(false, payload, wire));
        ASSERT_TRUE(bytes_codec::encode_frame(false, Bytes{7, 8}, wire));  // the next frame follows at once
        const Bytes all = contents(wire);

        FrameCodec codec;
        BytesMut buf(8192);
        std::size_t at = 0;
        std::span<std::uint8_t> last;
        bool done = false;
        while (!done) {
            ASSERT_LT(at, all.size()) << "the stream ended inside the frame";
            last = read_from(all, at, kRead, codec, buf);
            auto r = bytes_codec::decode_frame(codec, buf);
            ASSERT_TRUE(r);
            ASSERT_LE(buf.capacity(), 8192u);
            if (!*r) continue;
            done = true;
            const auto& frame = **r;
            EXPECT_TRUE(std::ranges::equal(frame, payload));
            EXPECT_LE(frame.capacity(), size + bytes_codec::kMaxReserveAhead);
            // The last read of a frame that outgrew its first read went into
            // the frame itself, right up to its end, and no further.
            if (size > kRead) {
                EXPECT_EQ(last.data() + last.size(), frame.data() + frame.size());
            }
        }
        // The next frame's bytes were left for the read buffer.
        auto r = bytes_codec::decode_frame(codec, buf);
        while (r && !*r && at < all.size()) {
            read_from(all, at, kRead, codec, buf);
            r = bytes_codec::decode_frame(codec, buf);
        }
        ASSERT_TRUE(r && *r);
        EXPECT_EQ(**r, (Bytes{7, 8}));
    }
}

TEST(FrameCodec, EndOfStreamRules) {
    struct Case {
        const char* name;
        Bytes buffered;
        bool frame;
        bool error;
    };
    const Case cases[] = {
        {"empty", {}, false, false},
        {"complete frame", {0x08, 'h', 'i'}, true, false},
        {"half a header", {0x03, 0x00}, false, true},
        {"half a payload", {0x14, 'a', 'b'}, false, true},
        // The header was consumed and the buffer is empty, but a frame had
        // begun: that is a truncated stream, not a clean end.
        {"header only", {0x14}, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FrameCodec codec;
        BytesMut buf;
        buf.append(c.buffered);
        auto r = bytes_codec::decode_eof(codec, buf);
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind, vex::ErrorKind::Other);
            EXPECT_EQ(r.error().message, "bytes remaining on stream");
        } else {
            ASSERT_TRUE(r);
            EXPECT_EQ(r->has_value(), c.frame);
        }
    }
}

}  // namespace
