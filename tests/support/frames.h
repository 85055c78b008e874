// A frame built by hand, independent of the codec under test: a 1 to 4 byte
// little-endian header whose low two bits give its length minus one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace testing_support {

inline std::string hand_frame(std::string_view payload) {
    const std::uint64_t n = payload.size();
    const int k = n <= 0x3F ? 1 : n <= 0x3FFF ? 2 : n <= 0x3FFFFF ? 3 : 4;
    const std::uint64_t h = (n << 2) | static_cast<std::uint64_t>(k - 1);
    std::string out;
    for (int i = 0; i < k; ++i) out.push_back(static_cast<char>((h >> (8 * i)) & 0xFF));
    return out.append(payload);
}

}  // namespace testing_support
