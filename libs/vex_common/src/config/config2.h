// The second configuration record `Config2` in CONFIG2 (file PRODUCT_NAME +
// "2.toml"): rendezvous server, NAT type, serial, unlock PIN, trusted
// devices, proxy settings and stored options.
//
// In memory the PIN and the proxy password are plain; a store seals them.
// Changes take CONFIG2's write lock and store while holding it:
//   auto c2 = config::CONFIG2().write(); c2->unlock_pin = pin; config::write_config_file(*c2, config::kConfig2Suffix);
#pragma once

#include <cstdint>
#include <string_view>

#include "base/sync.h"
#include "config/config_file.h"
#include "config/records.h"

namespace config {

inline constexpr std::string_view kConfig2Suffix = "2";

// Reading: unknown keys ignored; a text or number field of the wrong kind
// takes its default; `options` with any non-string value is empty; a
// `socks` that is a string, number or boolean, or an array of four or more
// values, fails the whole file.
template <>
struct TomlRecord<Config2> {
    static vex::Result<Config2> from_toml(const toml::table& doc);
    static vex::Result<TomlTable> to_toml(const Config2& record);
    static void prepare_for_store(Config2& copy);
};

vex::RwLock<Config2>& CONFIG2();

// Reads the file and opens the sealed PIN and proxy password, storing at
// once when either was still plain.
Config2 load_config2();
Config2 config2_snapshot();
// True when the record changed (and was stored); equal records write nothing.
bool replace_config2(Config2 record);
std::int32_t nat_type();
void store_nat_type(std::int32_t value);
// The stored serial, but 3 when it is 3 or less.
std::int32_t serial();
void store_serial(std::int32_t value);

// Test only: reloads CONFIG2 from the current HOME.
void reset_config2_for_tests();

}  // namespace config
