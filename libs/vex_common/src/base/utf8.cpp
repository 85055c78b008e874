/*
 * Checks and repairs strict UTF-8. sequence_length judges one sequence by its lead byte and by a
 * narrowed range for the second byte. valid_prefix and lossy walk the text with it, and lossy uses
 * invalid_length to cover each bad run with one U+FFFD.
 */
#include "base/utf8.h"

#include <cstdint>

namespace vex::utf8 {

std::size_t sequence_length(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return 1;
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    // 0xC0 and 0xC1 only start overlong two-byte forms, so they reach the final branch, as do
    // continuation bytes and 0xF5..0xFF.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 3;
        if (b0 == 0xE0) lo = 0xA0;
        // 0xE0 needs a second byte of 0xA0 or more, which rules out overlong forms; 0xED stops at
        // 0x9F, so ED A0 80 (U+D800) gives 0.
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 4;
        if (b0 == 0xF0) lo = 0x90;
        // 0xF0 needs 0x90 or more against overlong forms; 0xF4 stops at 0x8F, which keeps values
        // at or below U+10FFFF.
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // A sequence cut short by the end of the text is invalid; i must be below the size.
    if (s.size() - i < need) return 0;
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    if (b1 < lo || b1 > hi) return 0;
    for (std::size_t k = 2; k < need; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if (b < 0x80 || b > 0xBF) return 0;
    }
    return need;
}

namespace {

// Length of the maximal prefix of an invalid sequence at s[i] (at least 1),
// so that one U+FFFD replaces it, as the usual lossy decoders do.
std::size_t invalid_length(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) need = 2;
    else if (b0 >= 0xE0 && b0 <= 0xEF) { need = 3; if (b0 == 0xE0) lo = 0xA0; if (b0 == 0xED) hi = 0x9F; }
    else if (b0 >= 0xF0 && b0 <= 0xF4) { need = 4; if (b0 == 0xF0) lo = 0x90; if (b0 == 0xF4) hi = 0x8F; }
    else return 1;
    std::size_t k = 1;
    // Counts the lead byte and each following byte that fits its range, stopping at the first
    // misfit or at the end: E2 82 41 gives 2, so one U+FFFD is followed by "A".
    for (; k < need && i + k < s.size(); ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (b < l || b > h) break;
    }
    return k;
}

}  // namespace

std::size_t valid_prefix(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        // Fast path over ASCII, eight bytes at a time.
        while (i + 8 <= bytes.size()) {
            std::uint64_t w;
            __builtin_memcpy(&w, bytes.data() + i, 8);
            // Any byte with its top bit set ends the fast path; the memcpy load works at any
            // alignment.
            if (w & 0x8080808080808080ULL) break;
            i += 8;
        }
        if (i >= bytes.size()) break;
        const std::size_t n = sequence_length(bytes, i);
        // Index where the first invalid sequence starts: "abc" followed by 0xFF gives 3.
        if (n == 0) return i;
        i += n;
    }
    return bytes.size();
}

std::string lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::size_t n = sequence_length(bytes, i);
        if (n != 0) {
            out.append(bytes.substr(i, n));
            i += n;
        } else {
            out.append("\xEF\xBF\xBD");
            i += invalid_length(bytes, i);
        }
    }
    return out;
}

void append(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        // Each branch puts the top bits in the lead byte and six bits in each continuation byte:
        // U+00E9 gives C3 A9.
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::size_t count_chars(std::string_view text) {
    std::size_t n = 0;
    for (const char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

}  // namespace vex::utf8
