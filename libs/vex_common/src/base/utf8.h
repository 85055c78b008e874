// Strict UTF-8 checks shared by the configuration, JSON and transport code.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vex::utf8 {

// Length of the valid sequence that starts at bytes[pos], 0 when it is invalid.
std::size_t sequence_length(std::string_view bytes, std::size_t pos);

// Length of the valid UTF-8 prefix of `bytes` (no overlong forms, no
// surrogates, nothing above U+10FFFF).
std::size_t valid_prefix(std::string_view bytes);

inline bool is_valid(std::string_view bytes) { return valid_prefix(bytes) == bytes.size(); }

// `bytes` with every maximal invalid sequence replaced by U+FFFD.
std::string lossy(std::string_view bytes);

// A Unicode scalar value: at most U+10FFFF and not a surrogate.
inline constexpr bool is_scalar(char32_t cp) { return cp < 0x110000 && (cp < 0xD800 || cp > 0xDFFF); }

// Appends the UTF-8 pattern of a code point below 0x110000; a surrogate gets
// its three-byte pattern (byte strings in JSON keep lone surrogates so).
void append(std::string& out, char32_t cp);

// Number of scalar values in valid UTF-8 text.
std::size_t count_chars(std::string_view text);

}  // namespace vex::utf8
