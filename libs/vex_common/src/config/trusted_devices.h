// Trusted devices: peers the user marked as trusted. The list is kept as
// compact JSON, sealed, in Config2's `trusted_devices`, and in a cache after
// first use. Entries expire 90 days after their `time`.
//
// Lock order: CONFIG2, then the cache; reading never holds both.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sync.h"
#include "config/records.h"

namespace config {

struct TrustedDevice {
    Bytes hwid;                // entries are matched on it
    std::int64_t time = 0;     // milliseconds since the Unix epoch
    std::string id;
    std::string name;
    std::string platform;

    bool operator==(const TrustedDevice&) const = default;
};

using TrustedDevices = std::vector<TrustedDevice>;

inline constexpr std::int64_t kTrustedDeviceLifetimeMs = 7776000000;  // 90 days
inline constexpr std::size_t kTrustedDevicesJsonLimit = 1048576;

// [{"hwid":[1,2],"time":5,"id":"..","name":"..","platform":".."},...]
std::string trusted_devices_json(const TrustedDevices& list);
// Each element an object (keys in any order, unknown keys skipped, a key
// given twice or missing rejects the text) or an array of exactly the five
// values in field order.
vex::Result<TrustedDevices> parse_trusted_devices(std::string_view json);

// True when the entry lies more than 90 days before `now_ms`, or when its
// expiry time cannot be represented (a crafted time near the i64 maximum).
bool trusted_device_expired(const TrustedDevice& device, std::int64_t now_ms);

struct TrustedDeviceCache {
    TrustedDevices list;
    bool loaded = false;
};
vex::RwLock<TrustedDeviceCache>& TRUSTED_DEVICES_CACHE();

// The list (a copy); the stored text is opened and parsed on first use and
// the list is stored again at once when an entry had expired.
TrustedDevices trusted_devices();
// The JSON form of `trusted_devices`, for IPC replies.
std::string trusted_devices_bytes();
// Drops expired entries, seals and stores the rest; refuses (error log, no
// change) a list whose JSON form exceeds 1 MiB.
void store_trusted_devices(TrustedDevices list);
// Removes the entries with these hardware ids and stores the list, also when
// nothing matched.
void remove_trusted_devices(const std::vector<Bytes>& hwids);

// Test only: marks the cache not loaded and sets the clock (milliseconds
// since the epoch; the system clock when empty).
void reset_trusted_devices_for_tests(std::function<std::int64_t()> now_ms = {});

}  // namespace config
