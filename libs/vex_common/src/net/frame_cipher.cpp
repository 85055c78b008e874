/*
 * Seals and opens transport payloads with libsodium's secret box, taking each nonce from a
 * per-direction message counter so both ends stay in step by counting calls. Sealing puts the
 * 16-byte authenticator in front of the ciphertext. Opening checks that authenticator, decrypts in
 * place behind it and then drops it from the buffer, for either a vector or a BytesMut.
 */
#include "net/frame_cipher.h"

#include <sodium.h>

namespace tcp {

namespace {

// The counter fills the first 8 nonce bytes little-endian and every other nonce byte stays zero.
std::array<std::uint8_t, crypto_secretbox_NONCEBYTES> nonce_of(std::uint64_t counter) {
    std::array<std::uint8_t, crypto_secretbox_NONCEBYTES> nonce{};
    for (std::size_t i = 0; i < 8; ++i) nonce[i] = static_cast<std::uint8_t>(counter >> (8 * i));
    return nonce;
}

void ensure_sodium() {
    // The static initialiser runs sodium_init once per process, and a failure there is fatal.
    static const bool ready = [] {
        if (sodium_init() < 0) vex::die("libsodium could not be initialised");
        return true;
    }();
    (void)ready;
}

}  // namespace

static_assert(FrameCipher::kKeyBytes == crypto_secretbox_KEYBYTES);
static_assert(FrameCipher::kMacBytes == crypto_secretbox_MACBYTES);

FrameCipher::~FrameCipher() { sodium_memzero(key.data(), key.size()); }

std::vector<std::uint8_t> FrameCipher::seal(std::span<const std::uint8_t> plaintext) {
    ensure_sodium();
    // The counter is incremented before use, so the first sealed frame uses counter 1, and
    // open_in_place counts the same way.
    ++send_counter;
    const auto nonce = nonce_of(send_counter);
    std::vector<std::uint8_t> out(plaintext.size() + kMacBytes);
    static const std::uint8_t kNone = 0;  // libsodium wants a pointer even for nothing
    const std::uint8_t* m = plaintext.empty() ? &kNone : plaintext.data();
    crypto_secretbox_easy(out.data(), m, plaintext.size(), nonce.data(), key.data());
    return out;
}

vex::Status FrameCipher::open_in_place(std::span<std::uint8_t> payload) {
    ensure_sodium();
    // The counter advances even for a payload that is too short or fails to open.
    ++receive_counter;
    if (payload.size() < kMacBytes) return vex::fail(vex::ErrorKind::Other, "decryption error");
    const auto nonce = nonce_of(receive_counter);
    std::uint8_t* text = payload.data() + kMacBytes;
    if (crypto_secretbox_open_detached(text, text, payload.data(), payload.size() - kMacBytes, nonce.data(),
                                       key.data()) != 0)
        return vex::fail(vex::ErrorKind::Other, "decryption error");
    return {};
}

vex::Status FrameCipher::open(std::vector<std::uint8_t>& payload) {
    if (payload.size() < 2) return {};
    auto opened = open_in_place(payload);
    if (opened) payload.erase(payload.begin(), payload.begin() + kMacBytes);
    return opened;
}

vex::Status FrameCipher::open(bytes_codec::BytesMut& payload) {
    if (payload.size() < 2) return {};
    auto opened = open_in_place(payload.mutable_bytes());
    if (opened) payload.consume(kMacBytes);
    return opened;
}

}  // namespace tcp
