// Pieces the proxy modules share among themselves; callers use proxy.h.
#pragma once

#include <expected>
#include <string_view>
#include <vector>

#include "net/proxy_error.h"

namespace proxy::detail {

using Fail = std::unexpected<ProxyConnectError>;

template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// ASCII classes, whatever the locale.
bool is_alpha(char c);
bool is_digit(char c);

// The pieces of `s` between the separators (n separators give n + 1 pieces).
std::vector<std::string_view> split(std::string_view s, char sep);

Fail url_fail(UrlParseKind kind);
// TargetParseError "Target address is invalid: " + `why`.
Fail target_fail(std::string_view why);

}  // namespace proxy::detail
