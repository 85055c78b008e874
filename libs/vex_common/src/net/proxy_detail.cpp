/*
 * Shared helpers for the proxy modules: locale-free ASCII tests, a splitter that keeps empty
 * pieces, and builders of two failure values.
 */
#include "net/proxy_detail.h"

#include <string>

namespace proxy::detail {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        auto pos = s.find(sep, start);
        // With no separator left, length npos takes the rest: "a..b" on '.' gives "a", "", "b",
        // and empty input gives one empty piece.
        parts.push_back(s.substr(start, pos == std::string_view::npos ? pos : pos - start));
        if (pos == std::string_view::npos) break;
        start = pos + 1;
    }
    return parts;
}

Fail url_fail(UrlParseKind kind) { return Fail(ProxyConnectError::UrlParseScheme{kind}); }

Fail target_fail(std::string_view why) {
    return Fail(ProxyConnectError::TargetParseError{"Target address is invalid: " +
                                                    std::string(why)});
}

}  // namespace proxy::detail
