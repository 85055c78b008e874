// Applies arbitrary text as the custom-client file (after the trim the
// loader does); when the first byte is odd the rest is taken as the JSON
// inside and base64-encoded first, so the fuzzer reaches the settings. Whatever it holds, the product name stays one ordinary path
// component, so no path of the product can leave its folders.
#include <cstdlib>
#include <string>
#include <string_view>

#include <sodium.h>

#include "base/utf8.h"
#include "common/custom_client.h"
#include "config/option_maps.h"
#include "config/paths.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    if (size > 0 && (data[0] & 1)) {
        std::string encoded(sodium_base64_ENCODED_LEN(size - 1, sodium_base64_VARIANT_ORIGINAL), '\0');
        sodium_bin2base64(encoded.data(), encoded.size(), data + 1, size - 1, sodium_base64_VARIANT_ORIGINAL);
        encoded.resize(encoded.size() - 1);  // the terminating NUL
        text = std::move(encoded);
    }
    // The loader takes only UTF-8 text, then trims it.
    if (!vex::utf8::is_valid(text)) return 0;
    common::apply_custom_client_config(common::trim_unicode_space(text));
    const std::string name = *config::PRODUCT_NAME().read();
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos)
        std::abort();
    config::reset_names_for_test();
    config::reset_option_maps_for_test();
    return 0;
}
