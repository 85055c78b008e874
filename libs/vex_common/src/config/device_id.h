// Generation of a new device ID: the host name when the custom client allows
// it ("allow-hostname-as-id"), else a number from a hardware address.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "config/records.h"

namespace config {

// A new device ID, or none when none can be made. Stores nothing.
std::optional<std::string> auto_id();

// The ID from the first interface with a non-zero link-layer address.
std::optional<std::string> id_from_mac();

// The host-name branch of auto_id: spaces become "-"; when the host name
// could not be read, a warning and the hardware-address ID.
std::optional<std::string> id_from_host_name(const vex::Result<std::string>& host);

// The ID rule over link-layer addresses in interface order: the first one
// whose first six bytes are not all zero gives the low 29 bits of its bytes
// 2..5 in decimal. Addresses shorter than six bytes are skipped.
std::optional<std::string> id_from_link_addresses(std::span<const Bytes> addresses);

}  // namespace config
