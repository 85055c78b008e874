// Decodes arbitrary bytes as a rendezvous envelope; whatever decodes must
// encode and decode back to the same value, in no more bytes than came (the
// unknown fields are written back as they came, known ones in their
// shortest form).
#include <cstdlib>

#include "net/rendezvous.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto env = rendezvous::RendezvousEnvelope::decode({data, size});
    if (!env) return 0;
    auto bytes = rendezvous::RendezvousEnvelope::encode(*env);
    if (!bytes || bytes->size() > size) std::abort();
    auto again = rendezvous::RendezvousEnvelope::decode(*bytes);
    if (!again || !(*again == *env)) std::abort();
    return 0;
}
