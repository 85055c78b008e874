/*
 * Loads, filters and saves the trusted-device list. trusted_devices() answers from the cache once
 * it is loaded. Otherwise it opens Config2's sealed text, parses the JSON and drops expired
 * entries, storing the list again when any were dropped. store_trusted_devices() drops expired
 * entries, serializes, checks the size, seals, writes Config2 to disk and refreshes the cache,
 * holding CONFIG2's write lock and then the cache's. Expiry is measured against a clock that tests
 * can replace.
 */
#include "config/trusted_devices.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

#include "base/log.h"
#include "config/config2.h"
#include "config/password_security.h"
#include "json/json.h"

namespace config {
namespace {

constexpr std::string_view kTarget = "vex_common::config";
// The positions in this array are the indexes the read_device switch uses.
constexpr std::array<std::string_view, 5> kFields = {"hwid", "time", "id", "name", "platform"};

vex::Mutex<std::function<std::int64_t()>>& CLOCK() {
    // Empty by default, in which case now_ms falls back to the system clock.
    static vex::Mutex<std::function<std::int64_t()>> clock;
    return clock;
}

std::int64_t system_now_ms() {
    using namespace std::chrono;
    const auto since = system_clock::now().time_since_epoch();
    // A system clock set before the epoch is clamped to 0 so times stay non-negative.
    if (since.count() < 0) return 0;
    return duration_cast<milliseconds>(since).count();
}

std::int64_t now_ms() {
    auto clock = CLOCK().lock();
    // The lock stays held while a test clock runs.
    return *clock ? (*clock)() : system_now_ms();
}

// Keeps the order of the rest; true when something was dropped.
bool drop_expired(TrustedDevices& list) {
    const std::int64_t now = now_ms();
    // erase_if returns the number of entries erased, so the result reports whether anything
    // expired.
    return std::erase_if(list, [now](const TrustedDevice& d) { return trusted_device_expired(d, now); }) > 0;
}

json::Result<TrustedDevice> read_device(const json::Value& v) {
    TrustedDevice d;
    auto status = json::read_plain_record(v, kFields, json::Missing::Reject,
                                          [&d](std::size_t i, const json::Value& field) -> json::Status {
                                              switch (i) {
                                                  case 0: return json::read_into(field, d.hwid, json::read_bytes);
                                                  case 1: return json::read_into(field, d.time, json::read_int<std::int64_t>);
                                                  case 2: return json::read_into(field, d.id, json::read_text);
                                                  case 3: return json::read_into(field, d.name, json::read_text);
                                                  // Index 4, the last of the five kFields names.
                                                  default: return json::read_into(field, d.platform, json::read_text);
                                              }
                                          });
    if (!status) return std::unexpected(status.error());
    return d;
}

}  // namespace

// The key order is fixed here, and hwid is written as a JSON array of byte numbers.
std::string trusted_devices_json(const TrustedDevices& list) {
    std::string out;
    json::Writer w(out);
    w.begin_array();
    for (const auto& d : list) {
        w.begin_object();
        w.key("hwid").bytes(d.hwid);
        w.key("time").integer(d.time);
        w.key("id").string(d.id);
        w.key("name").string(d.name);
        w.key("platform").string(d.platform);
        w.end_object();
    }
    w.end_array();
    return out;
}

vex::Result<TrustedDevices> parse_trusted_devices(std::string_view text) {
    auto doc = json::parse(text);
    // JSON syntax errors and shape errors both become InvalidData errors.
    if (!doc) return std::unexpected(json::to_vex(doc.error()));
    auto list = json::read_list(doc->root(), read_device);
    if (!list) return std::unexpected(json::to_vex(list.error()));
    return std::move(*list);
}

bool trusted_device_expired(const TrustedDevice& device, std::int64_t now) {
    std::int64_t expiry = 0;
    // Example: time 1000 expires at 7776001000. With now equal to that the entry is kept; one
    // millisecond later it is expired.
    if (__builtin_add_overflow(device.time, kTrustedDeviceLifetimeMs, &expiry)) return true;
    return expiry < now;
}

vex::RwLock<TrustedDeviceCache>& TRUSTED_DEVICES_CACHE() {
    static vex::RwLock<TrustedDeviceCache> cache;
    return cache;
}

TrustedDevices trusted_devices() {
    {
        auto cache = TRUSTED_DEVICES_CACHE().read();
        // The copy is made while the read lock is held, and that lock is released before Config2
        // is read, so the two are never held together.
        if (cache->loaded) return cache->list;
    }
    // The Config2 read lock is dropped at the end of this statement, before the text is opened.
    const std::string stored = CONFIG2().read()->trusted_devices;
    auto opened = password_security::decrypt_stored(stored);
    // Empty, plain or sealed for another machine: not loaded, try again later.
    if (!opened.opened) return {};
    // Malformed JSON yields an empty list, which is still cached as loaded below.
    TrustedDevices list = parse_trusted_devices(opened.value).value_or(TrustedDevices{});
    // Storing takes CONFIG2's write lock and refreshes the cache itself.
    if (drop_expired(list)) store_trusted_devices(list);
    auto cache = TRUSTED_DEVICES_CACHE().write();
    cache->list = list;
    cache->loaded = true;
    return list;
}

std::string trusted_devices_bytes() { return trusted_devices_json(trusted_devices()); }

void store_trusted_devices(TrustedDevices list) {
    // Done here too, so callers may pass lists that still hold stale entries.
    drop_expired(list);
    std::string text = trusted_devices_json(list);
    // Checked on the JSON text before sealing. A refused list leaves both storage and the cache
    // unchanged.
    if (text.size() > kTrustedDevicesJsonLimit) {
        vlog::error(kTarget, "Trusted devices too large: {}", text.size());
        return;
    }
    std::string sealed = password_security::encrypt_for_store(text, password_security::kTrustedDevicesLimit,
                                                              "trusted_devices");
    // Held across the file write. The cache lock is taken under it, which matches the
    // CONFIG2-then-cache order.
    auto c2 = CONFIG2().write();
    c2->trusted_devices = std::move(sealed);
    write_config_file(*c2, kConfig2Suffix);
    auto cache = TRUSTED_DEVICES_CACHE().write();
    cache->list = std::move(list);
    cache->loaded = true;
}

void remove_trusted_devices(const std::vector<Bytes>& hwids) {
    TrustedDevices list = trusted_devices();
    // Matching compares the whole hwid byte vectors for equality.
    std::erase_if(list, [&hwids](const TrustedDevice& d) { return std::ranges::find(hwids, d.hwid) != hwids.end(); });
    // Stored even when nothing matched, which also drops any expired entries.
    store_trusted_devices(std::move(list));
}

void reset_trusted_devices_for_tests(std::function<std::int64_t()> now) {
    *CLOCK().lock() = std::move(now);
    *TRUSTED_DEVICES_CACHE().write() = TrustedDeviceCache{};
}

}  // namespace config
