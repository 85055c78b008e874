/*
 * Keeps the second record in CONFIG2, which load_config2 creates on first use; load_config2 opens
 * the sealed proxy password and unlock PIN and rewrites the file when either asks. Unlike the main
 * record, reading can fail: a malformed socks entry fails the whole read, while other fields fall
 * back to defaults. Setters write the file under the write lock and skip it when the value is
 * unchanged.
 */
#include "config/config2.h"

#include <atomic>

#include "config/config.h"
#include "config/password_security.h"

namespace config {
namespace {

std::string text_or_empty(const toml::node* node) {
    // A missing or non-string node reads as an empty string.
    if (!node) return {};
    if (const auto* s = node->as_string()) return s->get();
    return {};
}

// A table, or an array of at most three values read as proxy, username,
// password; anything else makes the file unreadable.
vex::Result<std::optional<Socks5Server>> read_socks(const toml::node* node) {
    // No socks entry is a success with no server.
    if (!node) return std::optional<Socks5Server>{};
    if (const auto* t = node->as_table()) {
        return Socks5Server{text_or_empty(t->get("proxy")), text_or_empty(t->get("username")),
                            text_or_empty(t->get("password"))};
    }
    if (const auto* a = node->as_array()) {
        if (a->size() > 3) return vex::fail(vex::ErrorKind::InvalidData, "socks: too many values");
        // Missing positions are empty: ["host:1080", "u"] gives proxy "host:1080", username "u"
        // and an empty password.
        auto at = [&](std::size_t i) { return i < a->size() ? text_or_empty(a->get(i)) : std::string(); };
        return Socks5Server{at(0), at(1), at(2)};
    }
    return vex::fail(vex::ErrorKind::InvalidData, "socks: not a table");
}

void store_config2(const Config2& record) { write_config_file(record, kConfig2Suffix); }

}  // namespace

vex::Result<Config2> TomlRecord<Config2>::from_toml(const toml::table& doc) {
    auto socks = read_socks(doc.get("socks"));
    if (!socks) return std::unexpected(std::move(socks.error()));
    Config2 c;
    c.rendezvous_server = toml_read::string(doc, "rendezvous_server").value_or("");
    c.nat_type = toml_read::int32(doc, "nat_type").value_or(0);
    c.serial = toml_read::int32(doc, "serial").value_or(0);
    c.unlock_pin = toml_read::string(doc, "unlock_pin").value_or("");
    c.trusted_devices = toml_read::string(doc, "trusted_devices").value_or("");
    c.socks = std::move(*socks);
    c.options = toml_read::string_map(doc, "options").value_or(std::map<std::string, std::string>{});
    return c;
}

vex::Result<TomlTable> TomlRecord<Config2>::to_toml(const Config2& c) {
    TomlTable t;
    t.add("rendezvous_server", c.rendezvous_server);
    t.add("nat_type", c.nat_type);
    t.add("serial", c.serial);
    t.add("unlock_pin", c.unlock_pin);
    t.add("trusted_devices", c.trusted_devices);
    // The socks entry is written only when present, and always as a table, so the array form
    // becomes a table on the next store.
    if (c.socks) {
        TomlTable s;
        s.add("proxy", c.socks->proxy);
        s.add("username", c.socks->username);
        s.add("password", c.socks->password);
        t.add("socks", std::move(s));
    }
    t.add("options", toml_string_map(c.options));
    return t;
}

void TomlRecord<Config2>::prepare_for_store(Config2& copy) {
    using password_security::encrypt_for_store;
    using password_security::kSecretLimit;
    // The proxy password is sealed only when a server exists; the PIN always is.
    if (copy.socks) copy.socks->password = encrypt_for_store(copy.socks->password, kSecretLimit, "socks.password");
    copy.unlock_pin = encrypt_for_store(copy.unlock_pin, kSecretLimit, "unlock_pin");
}

Config2 load_config2() {
    Config2 c = read_config_file_keeping_unreadable<Config2>(kConfig2Suffix);
    bool store = false;
    if (c.socks) {
        auto p = password_security::decrypt_stored(c.socks->password);
        c.socks->password = std::move(p.value);
        store = p.store;
    }
    auto pin = password_security::decrypt_stored(c.unlock_pin);
    c.unlock_pin = std::move(pin.value);
    // One file write covers a re-seal request from either value.
    store = store || pin.store;
    if (store) store_config2(c);
    return c;
}

namespace {
// Whether CONFIG2 has been created, so a test reset does not load twice.
std::atomic<bool>& CONFIG2_CREATED() {
    static std::atomic<bool> created{false};
    return created;
}
}  // namespace

vex::RwLock<Config2>& CONFIG2() {
    static vex::RwLock<Config2> config2([] {
        Config2 c = load_config2();
        // Set only after load_config2 returns, inside the once-only initialiser.
        CONFIG2_CREATED() = true;
        return c;
    }());
    return config2;
}

Config2 config2_snapshot() { return CONFIG2().snapshot(); }

bool replace_config2(Config2 record) {
    auto c = CONFIG2().write();
    // Compares the whole record, so an unchanged record writes nothing and returns false.
    if (*c == record) return false;
    *c = std::move(record);
    store_config2(*c);
    return true;
}

std::int32_t nat_type() { return CONFIG2().read()->nat_type; }

void store_nat_type(std::int32_t value) {
    auto c = CONFIG2().write();
    if (c->nat_type == value) return;
    c->nat_type = value;
    store_config2(*c);
}

std::int32_t serial() {
    std::int32_t s = CONFIG2().read()->serial;
    // Stored values of 3 or less read as 3: the default 0 gives 3, while 7 gives 7; store_serial
    // keeps the raw value.
    return s <= 3 ? 3 : s;
}

void store_serial(std::int32_t value) {
    auto c = CONFIG2().write();
    if (c->serial == value) return;
    c->serial = value;
    store_config2(*c);
}

void reset_config2_for_tests() {
    // A first call only creates CONFIG2, whose initialiser loads the file; later calls reload the
    // file and replace the record under the write lock.
    if (!CONFIG2_CREATED()) {
        CONFIG2();
        return;
    }
    Config2 fresh = load_config2();
    *CONFIG2().write() = std::move(fresh);
}

}  // namespace config
