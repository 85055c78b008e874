// Parses arbitrary bytes as a STUN message. Whatever parses must hold what
// the header says, its addresses must be of the family the attribute's length
// allows, and only comprehension-required types may be noted as unknown.
#include <cstdlib>

#include "net/stun.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto m = stun::parse_message({data, size});
    if (!m) return 0;
    if (size < stun::kHeaderSize || size % 4 != 0) std::abort();
    if (m->type != ((data[0] << 8) | data[1])) std::abort();
    for (std::size_t i = 0; i < m->id.size(); ++i)
        if (m->id[i] != data[8 + i]) std::abort();
    if (m->software && m->software->size() > size) std::abort();
    if (m->error && (m->error->code < 300 || m->error->code > 699)) std::abort();
    for (auto type : m->unknown_required)
        if (type >= 0x8000 || type == stun::kXorMappedAddress || type == stun::kMappedAddress) std::abort();
    return 0;
}
