/*
 * Makes a device ID either from the host name or from a link-layer hardware address. auto_id uses
 * the host name only when the fixed switch "allow-hostname-as-id" is on. When the host name cannot
 * be read, it falls back to id_from_mac, which collects addresses with getifaddrs and passes them
 * to id_from_link_addresses.
 */
#include "config/device_id.h"

#include <algorithm>
#include <cstdint>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <sys/socket.h>
#include <vector>

#include "base/log.h"
#include "config/option_maps.h"
#include "config/paths.h"

namespace config {
namespace {

constexpr std::string_view kTarget = "vex_common::config";

// Only AF_PACKET entries carry link-layer addresses. The length is clamped to the sll_addr array,
// so a larger sll_halen cannot read past it. A failed getifaddrs gives an empty vector.
std::vector<Bytes> link_layer_addresses() {
    std::vector<Bytes> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (ifaddrs* it = list; it; it = it->ifa_next) {
        if (!it->ifa_addr || it->ifa_addr->sa_family != AF_PACKET) continue;
        const auto* ll = reinterpret_cast<const sockaddr_ll*>(it->ifa_addr);
        std::size_t len = std::min<std::size_t>(ll->sll_halen, sizeof ll->sll_addr);
        out.emplace_back(ll->sll_addr, ll->sll_addr + len);
    }
    ::freeifaddrs(list);
    return out;
}

}  // namespace

std::optional<std::string> id_from_link_addresses(std::span<const Bytes> addresses) {
    for (const auto& m : addresses) {
        if (m.size() < 6) continue;
        if (std::all_of(m.begin(), m.begin() + 6, [](std::uint8_t b) { return b == 0; })) continue;
        // Masking byte 2 with 0x1F keeps 29 bits, so the value stays below 2^29. For example,
        // bytes 2..5 of FF 12 34 56 give 0x1F123456, which is 521286742.
        std::uint32_t n = (std::uint32_t{m[2] & 0x1Fu} << 24) | (std::uint32_t{m[3]} << 16) |
                          (std::uint32_t{m[4]} << 8) | std::uint32_t{m[5]};
        vlog::info(kTarget, "Generated id {}", n);
        return std::to_string(n);
    }
    return std::nullopt;
}

std::optional<std::string> id_from_mac() {
    auto addresses = link_layer_addresses();
    return id_from_link_addresses(addresses);
}

std::optional<std::string> id_from_host_name(const vex::Result<std::string>& host) {
    if (!host) {
        vlog::warn(kTarget, "Failed to get hostname, \"{}\", fallback to auto id", host.error().text());
        return id_from_mac();
    }
    std::string id = *host;
    // Only spaces are replaced; every other character of the host name stays as it is.
    std::replace(id.begin(), id.end(), ' ', '-');
    return id;
}

std::optional<std::string> auto_id() {
    if (!fixed_switch_on("allow-hostname-as-id")) return id_from_mac();
    return id_from_host_name(vex_common::host_name());
}

}  // namespace config
