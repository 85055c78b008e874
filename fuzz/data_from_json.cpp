// Data::from_json on arbitrary bytes: no crash, no sanitizer report, and
// every accepted text round-trips.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ipc/data_fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ipc::check_data_round_trip(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
