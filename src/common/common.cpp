/*
 * Implements the helpers declared in common.h. Their only inputs are the global configuration: the
 * product name, local and global options, the proxy and the rendezvous server.
 */
#include "common/common.h"

#include "config/local_settings.h"
#include "config/options.h"
#include "config/paths.h"
#include "config/proxy_settings.h"
#include "config/rendezvous_servers.h"
#include "net/socket_client.h"

namespace common {

bool is_custom_client() { return *config::PRODUCT_NAME().read() != config::kDefaultProductName; }

namespace {

// The configured server text always carries a port, so the domain test looks
// at the host before it.
bool is_public_rendezvous_server(std::string_view server) {
    // Example: with domain D, "x.D:21116" splits to host "x.D", which matches by suffix. Text that
    // split_host_port cannot split is tested whole.
    const std::string domain(config::RENDEZVOUS_DOMAIN);
    if (server.find(domain + "/") != std::string_view::npos) return true;
    auto host_port = socket_client::split_host_port(server);
    const std::string_view host = host_port ? std::string_view(host_port->first) : server;
    return host.ends_with(domain);
}

}  // namespace

std::string local_option_or_punch_default(const std::string& key) {
    // A local value that is set, even "Y" or "N", is returned unchanged; only an empty one gets
    // the punch default.
    std::string value = config::local_option_value(key);
    if (value.empty() && (key == "enable-ipv6-punch" || key == "enable-udp-punch") &&
        !is_public_rendezvous_server(config::rendezvous_server()))
        value = "N";
    return value;
}

std::string public_key_fingerprint(std::span<const std::uint8_t> key) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    // Two digits per byte plus one space per two bytes. Example: {0xAB, 0xCD, 0x01} gives "abcd
    // 01", which is seven characters.
    out.reserve(key.size() * 2 + key.size() / 2);
    for (std::size_t i = 0; i < key.size(); ++i) {
        if (i > 0 && i % 2 == 0) out += ' ';
        out += kHex[key[i] >> 4];
        out += kHex[key[i] & 0x0F];
    }
    return out;
}

bool direct_udp_possible() {
    // A configured proxy rules out direct UDP before the websocket option is read.
    if (config::socks_proxy()) return false;
    return config::option_value("allow-websocket") != "Y";
}

}  // namespace common
