// The proxy in force, from three layers: the override options, the `socks`
// of Config2, the default options. An option map describes a proxy when it
// holds "proxy-url" (any value, the empty text included).
//
// Lock order: OVERRIDE_OPTIONS, CONFIG2, DEFAULT_OPTIONS.
#pragma once

#include <optional>
#include <string>

#include "config/option_maps.h"
#include "config/records.h"

namespace config {

// The override proxy, else the stored one, else the default one.
std::optional<Socks5Server> socks_proxy();
// Sets or clears the stored proxy; nothing while an override proxy exists,
// and a value equal to the default proxy is not stored while nothing is.
// Writes Config2's file only on change.
void store_socks_proxy(std::optional<Socks5Server> value);

// "proxy-url", "proxy-username", "proxy-password" (absent keys as ""); none
// without "proxy-url".
std::optional<Socks5Server> proxy_from_options(const OptionMap& options);
// DEFAULT_OPTIONS holds `key` with exactly `value`.
bool default_option_equals(const std::string& key, const std::string& value);

}  // namespace config
