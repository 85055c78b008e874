// Small shared helpers of the service runtime.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace common {

// True unless PRODUCT_NAME still holds the built-in product name.
bool is_custom_client();

// The local option; for "enable-ipv6-punch" and "enable-udp-punch" without a
// local value, "N" unless the rendezvous server is one of the product's own
// (its host ends with the public rendezvous domain, or the text holds that
// domain followed by "/").
std::string local_option_or_punch_default(const std::string& key);

// Lower-case hex of the key in groups of four digits separated by spaces.
std::string public_key_fingerprint(std::span<const std::uint8_t> key);

// True when no proxy is configured and "allow-websocket" is not "Y".
bool direct_udp_possible();

}  // namespace common
