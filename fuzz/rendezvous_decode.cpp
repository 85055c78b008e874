// Decodes arbitrary bytes as a rendezvous envelope; whatever decodes must
// encode and decode back to the same value.
#include <cstdlib>

#include "net/rendezvous.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto env = rendezvous::RendezvousEnvelope::decode({data, size});
    if (!env) return 0;
    auto bytes = rendezvous::RendezvousEnvelope::encode(*env);
    if (!bytes) std::abort();
    auto again = rendezvous::RendezvousEnvelope::decode(*bytes);
    if (!again || !(*again == *env)) std::abort();
    return 0;
}
