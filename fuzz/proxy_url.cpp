// Parses arbitrary text as a proxy URL from the proxy settings. Whatever
// parses must serialise to a text that parses to the same URL.
#include <cstdlib>
#include <string_view>

#include "net/proxy_url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto url = proxy::parse_proxy_url(text);
    if (!url) {
        (void)url.error().text();
        return 0;
    }
    const std::string href = url->href();
    auto again = proxy::parse_url(href);
    if (!again || again->href() != href) std::abort();
    // (Proxy::from_url is left out: for a SOCKS5 URL it asks the resolver.)
    return 0;
}
