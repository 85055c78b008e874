/*
 * Tests FrameCipher, which seals each payload with libsodium's secretbox under a nonce taken from
 * a per-direction counter, and opens incoming payloads in place. Opening is checked on both a
 * plain vector and the TCP byte buffer through the parameterized suite FrameCipherOpen. The cases
 * pin the exact sealed bytes, counter movement, the handling of payloads shorter than the 16-byte
 * authenticator, loss of step after a dropped frame, and that a failed open leaves the received
 * bytes as they were.
 */
#include "net/frame_cipher.h"

#include <sodium.h>

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<std::uint8_t>;

std::array<std::uint8_t, 32> test_key() {
    // A fixed key of bytes 1 to 32 lets two separately built ciphers, and the direct libsodium
    // check, share the same key.
    std::array<std::uint8_t, 32> k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i + 1);
    return k;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// `open` takes a vector, or the byte buffer the TCP transport reads frames
// into; each opening case runs on both.
enum class Buffer { Vector, BytesMut };

const char* name_of(Buffer kind) { return kind == Buffer::Vector ? "Vector" : "BytesMut"; }
void PrintTo(Buffer kind, std::ostream* os) { *os << name_of(kind); }

struct Opened {
    vex::Status status;
    Bytes bytes;  // the buffer's content afterwards
};

// Copies the wire bytes into the chosen buffer kind and returns the status together with the
// buffer's content afterwards, so failed opens can be checked against the bytes that arrived.
Opened open_as(Buffer kind, tcp::FrameCipher& c, Bytes wire) {
    if (kind == Buffer::Vector) {
        auto status = c.open(wire);
        return {std::move(status), std::move(wire)};
    }
    bytes_codec::BytesMut buffer;
    buffer.append(wire);
    auto status = c.open(buffer);
    return {std::move(status), Bytes(buffer.begin(), buffer.end())};
}

class FrameCipherOpen : public testing::TestWithParam<Buffer> {};

INSTANTIATE_TEST_SUITE_P(Buffers, FrameCipherOpen, testing::Values(Buffer::Vector, Buffer::BytesMut),
                         [](const auto& info) { return std::string(name_of(info.param)); });

TEST(FrameCipher, SealedFormIsSecretBoxUnderCounterNonce) {
    tcp::FrameCipher sender(test_key());
    const Bytes plain = text("hello");
    const Bytes sealed = sender.seal(plain);
    // The counter is advanced before sealing, so the first frame uses counter 1, not 0.
    EXPECT_EQ(sender.send_counter, 1u);
    ASSERT_EQ(sealed.size(), plain.size() + 16);

    // Independent check: nonce = counter 1 little-endian, then zeros;
    // combined form, authenticator first.
    std::array<std::uint8_t, crypto_secretbox_NONCEBYTES> nonce{};
    // Counter 1 in little-endian form puts 1 in the first byte and leaves all the other nonce
    // bytes zero.
    nonce[0] = 1;
    Bytes expected(plain.size() + 16);
    const auto key = test_key();
    crypto_secretbox_easy(expected.data(), plain.data(), plain.size(), nonce.data(), key.data());
    EXPECT_EQ(sealed, expected);
}

TEST_P(FrameCipherOpen, RoundTripAndCounters) {
    tcp::FrameCipher a(test_key());
    tcp::FrameCipher b(test_key());
    const std::vector<Bytes> messages = {Bytes{}, text("x"), text("second"), Bytes(5000, 0x5A)};
    for (const auto& m : messages) {
        const auto opened = open_as(GetParam(), b, a.seal(m));
        ASSERT_TRUE(opened.status);
        EXPECT_EQ(opened.bytes, m);
    }
    EXPECT_EQ(a.send_counter, messages.size());
    EXPECT_EQ(b.receive_counter, messages.size());
    // The directions count apart.
    EXPECT_EQ(a.receive_counter, 0u);
    EXPECT_EQ(b.send_counter, 0u);

    // An empty plaintext seals to exactly the 16-byte authenticator.
    EXPECT_EQ(a.seal(Bytes{}).size(), 16u);
}

TEST_P(FrameCipherOpen, ShortPayloads) {
    tcp::FrameCipher c(test_key());
    // Payloads of zero or one byte come back unchanged and use no counter value.
    for (const Bytes& short_one : {Bytes{}, Bytes{7}}) {
        const auto opened = open_as(GetParam(), c, short_one);
        ASSERT_TRUE(opened.status);
        EXPECT_EQ(opened.bytes, short_one);
        EXPECT_EQ(c.receive_counter, 0u);
    }
    // Lengths from 2 to 15 are shorter than the authenticator. They fail but still use up a
    // counter value, and the bytes stay as received.
    for (std::size_t n : {2u, 8u, 15u}) {
        SCOPED_TRACE(n);
        const auto before_counter = c.receive_counter;
        const auto opened = open_as(GetParam(), c, Bytes(n, 1));
        ASSERT_FALSE(opened.status);
        EXPECT_EQ(opened.status.error().kind, vex::ErrorKind::Other);
        EXPECT_EQ(opened.status.error().message, "decryption error");
        EXPECT_EQ(c.receive_counter, before_counter + 1);
        EXPECT_EQ(opened.bytes, Bytes(n, 1));
    }
}

TEST_P(FrameCipherOpen, LostPayloadBreaksEveryLaterOne) {
    tcp::FrameCipher a(test_key());
    tcp::FrameCipher b(test_key());
    (void)a.seal(text("lost"));
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(open_as(GetParam(), b, a.seal(text("later"))).status);
}

TEST_P(FrameCipherOpen, TamperedByteFailsAndKeepsReceivedBytes) {
    const Bytes plain = text("payload under seal");
    const std::size_t sealed_size = plain.size() + 16;
    // Every position is flipped, the authenticator included, each time with fresh ciphers so the
    // first open always uses counter 1.
    for (std::size_t i = 0; i < sealed_size; ++i) {
        tcp::FrameCipher a(test_key());
        tcp::FrameCipher b(test_key());
        Bytes wire = a.seal(plain);
        wire[i] ^= 0x01;
        const auto opened = open_as(GetParam(), b, wire);
        ASSERT_FALSE(opened.status) << "byte " << i;
        EXPECT_EQ(opened.bytes, wire);
        EXPECT_EQ(b.receive_counter, 1u);
    }
}

}  // namespace
