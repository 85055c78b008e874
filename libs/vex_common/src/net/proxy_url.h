// Proxy URLs: the subset of the WHATWG URL Standard they reach, with IPv4
// and IPv6 hosts and international domain names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/proxy_error.h"

namespace proxy {

// A parsed URL (the subset of the WHATWG URL Standard that proxy URLs need).
struct ParsedUrl {
    std::string scheme;
    std::string username;  // percent-encoded, as in href
    std::string password;
    std::optional<std::string> host;  // serialised; IPv6 in brackets
    std::optional<std::uint16_t> port;  // none when absent or the default
    std::string path;  // serialised
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    std::string href() const;
};

// Plain WHATWG parse; failures are UrlParseScheme.
ProxyResult<ParsedUrl> parse_url(std::string_view text);
// As `parse_url`, and a URL without a host is UrlBadScheme with its href.
ProxyResult<ParsedUrl> parse_proxy_url(std::string_view text);

}  // namespace proxy
