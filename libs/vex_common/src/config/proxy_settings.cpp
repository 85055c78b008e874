#include "config/proxy_settings.h"

#include <utility>

#include "config/config2.h"

namespace config {
namespace {

std::string value_or_empty(const OptionMap& options, const std::string& key) {
    auto it = options.find(key);
    return it == options.end() ? std::string() : it->second;
}

}  // namespace

std::optional<Socks5Server> proxy_from_options(const OptionMap& options) {
    auto url = options.find("proxy-url");
    if (url == options.end()) return std::nullopt;
    return Socks5Server{url->second, value_or_empty(options, "proxy-username"),
                        value_or_empty(options, "proxy-password")};
}

bool default_option_equals(const std::string& key, const std::string& value) {
    auto defaults = DEFAULT_OPTIONS().read();
    auto it = defaults->find(key);
    return it != defaults->end() && it->second == value;
}

// Each lock is held only while its own value is copied: the option maps are
// never taken under a record's lock.
std::optional<Socks5Server> socks_proxy() {
    if (auto over = proxy_from_options(*OVERRIDE_OPTIONS().read())) return over;
    if (auto stored = CONFIG2().read()->socks) return stored;
    return proxy_from_options(*DEFAULT_OPTIONS().read());
}

void store_socks_proxy(std::optional<Socks5Server> value) {
    if (OVERRIDE_OPTIONS().read()->contains("proxy-url")) return;
    const bool is_default = value && DEFAULT_OPTIONS().read()->contains("proxy-url") &&
                            default_option_equals("proxy-url", value->proxy) &&
                            default_option_equals("proxy-username", value->username) &&
                            default_option_equals("proxy-password", value->password);
    auto c2 = CONFIG2().write();
    if (c2->socks == value) return;
    // Only while nothing is stored: a stored proxy is always replaced.
    if (!c2->socks && is_default) return;
    c2->socks = std::move(value);
    write_config_file(*c2, kConfig2Suffix);
}

}  // namespace config
