/*
 * Produces and stores the access secrets: random temporary passwords from libsodium, and the
 * permanent password, salt and unlock PIN held in the CONFIG and CONFIG2 records. Each store
 * compares the value under the record's write lock and writes the file only on change. A fixed
 * custom-client switch can turn a store into a no-op.
 */
#include "config/passwords.h"

#include <sodium.h>

#include <cstdint>
#include <optional>
#include <utility>

#include "base/error.h"
#include "config/config.h"
#include "config/config2.h"
#include "config/option_maps.h"
#include "config/options.h"
#include "config/trusted_devices.h"

namespace password_security {
namespace {

std::uint64_t random_u64() {
    static const bool ready = sodium_init() >= 0;
    if (!ready) vex::die("libsodium could not be initialised");
    std::uint64_t r = 0;
    randombytes_buf(&r, sizeof r);
    return r;
}

}  // namespace

std::string random_symbols(std::size_t length, std::string_view alphabet) {
    std::string out;
    out.reserve(length);
    // Each symbol is alphabet[r mod size]; with the 32-symbol alphabet, r = 37 picks position 5.
    for (std::size_t i = 0; i < length; ++i) out.push_back(alphabet[random_u64() % alphabet.size()]);
    return out;
}

std::string generate_temporary_password() {
    const std::string length_option = config::option_value("temporary-password-length");
    std::size_t length = 6;
    // Any other text, the empty one included, keeps 6.
    if (length_option == "10") length = 10;
    else if (length_option == "8") length = 8;
    // Only the exact text "Y" selects digits.
    const bool numeric = config::option_value("allow-numeric-one-time-password") == "Y";
    return random_symbols(length, numeric ? kDigitAlphabet : kSymbolAlphabet);
}

vex::RwLock<std::string>& TEMPORARY_PASSWORD() {
    // Made on first use, so the options in force at that moment decide its length and alphabet.
    static vex::RwLock<std::string> password(generate_temporary_password());
    return password;
}

void renew_temporary_password() {
    // Generated before the write lock, so option_value's locks are never taken under it.
    std::string fresh = generate_temporary_password();
    *TEMPORARY_PASSWORD().write() = std::move(fresh);
}

std::string temporary_password() { return TEMPORARY_PASSWORD().snapshot(); }

bool hide_cm() {
    return config::option_value("approve-mode") == "password" &&
           config::option_value("verification-method") == "use-permanent-password" &&
           config::option_value("allow-hide-cm") == "Y";
}

}  // namespace password_security

namespace config {
namespace {

// The custom client's default permanent password. It is part of the
// custom-client contract, so it stays, but it is a secret: never log it.
std::optional<std::string> custom_default_password() {
    auto strings = CUSTOM_CLIENT_STRINGS().read();
    auto it = strings->find("password");
    if (it == strings->end()) return std::nullopt;
    return it->second;
}

}  // namespace

std::string permanent_password() {
    std::string stored = CONFIG().read()->password;
    if (!stored.empty()) return stored;
    return custom_default_password().value_or("");
}

void store_permanent_password(std::string password) {
    if (fixed_switch_on("disable-change-permanent-password")) return;
    // Storing the custom default while nothing is stored writes nothing and leaves the trusted
    // devices.
    if (custom_default_password() == password && CONFIG().read()->password.empty()) return;
    auto c = CONFIG().write();
    // An unchanged password writes nothing and keeps the trusted devices.
    if (c->password == password) return;
    c->password = std::move(password);
    write_config_file(*c, kConfigSuffix);
    // Devices trusted under the old password must not keep their access;
    // CONFIG stays held, so the order is CONFIG before CONFIG2.
    store_trusted_devices({});
}

std::string salt() {
    std::string stored = CONFIG().read()->salt;
    if (!stored.empty()) return stored;
    // Made on first need and stored, so later calls return the same salt.
    std::string fresh = password_security::random_symbols(6, password_security::kSymbolAlphabet);
    store_salt(fresh);
    return fresh;
}

void store_salt(std::string salt) {
    auto c = CONFIG().write();
    if (c->salt == salt) return;
    c->salt = std::move(salt);
    write_config_file(*c, kConfigSuffix);
}

std::string unlock_pin() {
    // The switch hides a stored PIN without clearing it.
    if (fixed_switch_on("disable-unlock-pin")) return {};
    return CONFIG2().read()->unlock_pin;
}

void store_unlock_pin(std::string pin) {
    // While the switch is on, a new PIN is dropped, not stored.
    if (fixed_switch_on("disable-unlock-pin")) return;
    auto c2 = CONFIG2().write();
    if (c2->unlock_pin == pin) return;
    c2->unlock_pin = std::move(pin);
    write_config_file(*c2, kConfig2Suffix);
}

}  // namespace config
