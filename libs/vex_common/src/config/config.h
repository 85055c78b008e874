// The main configuration record `Config` in CONFIG (file PRODUCT_NAME +
// ".toml"), its repair on load, its accessors, and the device key pair with
// KEY_PAIR_CACHE.
//
// Lock order: CONFIG before KEY_PAIR_CACHE, CONFIG before CONFIG2. A store
// runs while the caller holds CONFIG's write lock:
//   auto cfg = config::CONFIG().write(); cfg->salt = s; config::write_config_file(*cfg, "");
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/sync.h"
#include "config/config_file.h"
#include "config/records.h"

namespace config {

// The empty suffix of the main record's file.
inline constexpr std::string_view kConfigSuffix = "";

// TOML form of Config: reading is lenient per field; a store seals `password`
// and the device ID (into `enc_id`) and never writes `id`.
template <>
struct TomlRecord<Config> {
    static vex::Result<Config> from_toml(const toml::table& doc);
    static vex::Result<TomlTable> to_toml(const Config& record);
    static void prepare_for_store(Config& copy);
};

// Debug form; key material and sealed or secret values by length only.
std::string debug_string(const Config& record);

// The process-wide record, loaded by `load_config` on first use.
vex::RwLock<Config>& CONFIG();
// The cached key pair; filled by `key_pair` and by the open fall-back.
vex::Mutex<std::optional<KeyPair>>& KEY_PAIR_CACHE();

// Reads the file, opens the sealed values and repairs the device ID,
// writing the file when the repair asks for it.
Config load_config();
// The record as the file holds it (CONFIG untouched), with the trace line.
Config read_config_record();

void store_id(std::string id);
// The device ID; generated and stored first when empty; "" when that fails.
std::string device_id();
bool key_confirmed();
void store_key_confirmed(bool confirmed);
Config config_snapshot();
// False (and nothing written) when equal to the present record.
bool replace_config(Config record);
// The cached pair, else the stored one, else a new Ed25519 pair that a
// short-lived thread stores into CONFIG (the caller stores it, logged at
// error level, when no thread can be started). Never fails.
KeyPair key_pair();
// Waits at most `bound` for key-pair stores under way to reach the file;
// false when one is still running.
bool wait_key_pair_stores(std::chrono::milliseconds bound);

// Test only: waits for pending key-pair stores, empties KEY_PAIR_CACHE and
// reloads CONFIG from the current HOME.
void reset_config_for_tests();

}  // namespace config
