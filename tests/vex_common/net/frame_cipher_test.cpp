#include "net/frame_cipher.h"

#include <sodium.h>

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<std::uint8_t>;

std::array<std::uint8_t, 32> test_key() {
    std::array<std::uint8_t, 32> k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i + 1);
    return k;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(FrameCipher, SealedFormIsSecretBoxUnderCounterNonce) {
    tcp::FrameCipher sender(test_key());
    const Bytes plain = text("hello");
    const Bytes sealed = sender.seal(plain);
    EXPECT_EQ(sender.send_counter, 1u);
    ASSERT_EQ(sealed.size(), plain.size() + 16);

    // Independent check: nonce = counter 1 little-endian, then zeros;
    // combined form, authenticator first.
    std::array<std::uint8_t, crypto_secretbox_NONCEBYTES> nonce{};
    nonce[0] = 1;
    Bytes expected(plain.size() + 16);
    const auto key = test_key();
    crypto_secretbox_easy(expected.data(), plain.data(), plain.size(), nonce.data(), key.data());
    EXPECT_EQ(sealed, expected);
}

TEST(FrameCipher, RoundTripAndCounters) {
    tcp::FrameCipher a(test_key());
    tcp::FrameCipher b(test_key());
    const std::vector<Bytes> messages = {Bytes{}, text("x"), text("second"), Bytes(5000, 0x5A)};
    for (const auto& m : messages) {
        Bytes wire = a.seal(m);
        ASSERT_TRUE(b.open(wire));
        EXPECT_EQ(wire, m);
    }
    EXPECT_EQ(a.send_counter, messages.size());
    EXPECT_EQ(b.receive_counter, messages.size());
    // The directions count apart.
    EXPECT_EQ(a.receive_counter, 0u);
    EXPECT_EQ(b.send_counter, 0u);

    // An empty plaintext seals to exactly the 16-byte authenticator.
    EXPECT_EQ(a.seal(Bytes{}).size(), 16u);
}

TEST(FrameCipher, ShortPayloads) {
    tcp::FrameCipher c(test_key());
    for (Bytes short_one : {Bytes{}, Bytes{7}}) {
        const Bytes before = short_one;
        ASSERT_TRUE(c.open(short_one));
        EXPECT_EQ(short_one, before);
        EXPECT_EQ(c.receive_counter, 0u);
    }
    for (std::size_t n : {2u, 15u}) {
        Bytes p(n, 1);
        const auto before_counter = c.receive_counter;
        auto r = c.open(p);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, vex::ErrorKind::Other);
        EXPECT_EQ(r.error().message, "decryption error");
        EXPECT_EQ(c.receive_counter, before_counter + 1);
        EXPECT_EQ(p, Bytes(n, 1));
    }
}

TEST(FrameCipher, LostPayloadBreaksEveryLaterOne) {
    tcp::FrameCipher a(test_key());
    tcp::FrameCipher b(test_key());
    (void)a.seal(text("lost"));
    for (int i = 0; i < 3; ++i) {
        Bytes wire = a.seal(text("later"));
        EXPECT_FALSE(b.open(wire));
    }
}

TEST(FrameCipher, TamperedByteFailsAndKeepsReceivedBytes) {
    const Bytes plain = text("payload under seal");
    const std::size_t sealed_size = plain.size() + 16;
    for (std::size_t i = 0; i < sealed_size; ++i) {
        tcp::FrameCipher a(test_key());
        tcp::FrameCipher b(test_key());
        Bytes wire = a.seal(plain);
        wire[i] ^= 0x01;
        const Bytes tampered = wire;
        auto r = b.open(wire);
        ASSERT_FALSE(r) << "byte " << i;
        EXPECT_EQ(wire, tampered);
        EXPECT_EQ(b.receive_counter, 1u);
    }
}

}  // namespace
