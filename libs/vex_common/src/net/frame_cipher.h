// Optional sealing of transport payloads: secret box (XSalsa20-Poly1305,
// authenticator first) with a per-direction counter as nonce.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "net/bytes_codec.h"

namespace tcp {

struct FrameCipher {
    static constexpr std::size_t kKeyBytes = 32;
    static constexpr std::size_t kMacBytes = 16;

    std::array<std::uint8_t, kKeyBytes> key{};
    std::uint64_t send_counter = 0;
    std::uint64_t receive_counter = 0;

    explicit FrameCipher(const std::array<std::uint8_t, kKeyBytes>& k) : key(k) {}
    ~FrameCipher();
    FrameCipher(const FrameCipher&) = default;
    FrameCipher& operator=(const FrameCipher&) = default;

    // Seals under the next send counter; the result is 16 bytes longer.
    std::vector<std::uint8_t> seal(std::span<const std::uint8_t> plaintext);
    // Opens `payload` in place under the next receive counter. Payloads of 0
    // or 1 byte pass through untouched and uncounted. On failure ("decryption
    // error", Other) the buffer keeps the received bytes.
    vex::Status open(std::vector<std::uint8_t>& payload);
    vex::Status open(bytes_codec::BytesMut& payload);

private:
    // Opens in place: the plaintext replaces the ciphertext behind the
    // authenticator. Nothing is written when the check fails.
    vex::Status open_in_place(std::span<std::uint8_t> payload);
};

}  // namespace tcp
