// Reads arbitrary text as a hardware-codec configuration. What is accepted
// must come back unchanged through both of its written forms.
#include <cstdlib>
#include <string_view>

#include "hwcodec/hwcodec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto config = hwcodec::read_hwcodec_config({reinterpret_cast<const char*>(data), size});
    if (!config) return 0;
    for (const auto* list : {&config->ram_encode, &config->ram_decode})
        for (const auto& c : *list)
            if (c.mc_name) std::abort();
    if (hwcodec::read_hwcodec_config(hwcodec::to_json(*config)) != *config) std::abort();
    if (hwcodec::read_hwcodec_config(hwcodec::to_pretty_json(*config)) != *config) std::abort();
    return 0;
}
