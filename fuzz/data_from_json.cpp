// Data::from_json on arbitrary bytes: no crash, no sanitizer report, and
// every accepted text survives a write and a second read unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ipc/data.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto first = ipc::Data::from_json(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!first) return 0;
    const std::string written = first->to_json();
    auto second = ipc::Data::from_json(written);
    if (!second || !(*second == *first) || second->to_json() != written) {
        std::fprintf(stderr, "round trip failed for %s\n", written.c_str());
        std::abort();
    }
    return 0;
}
