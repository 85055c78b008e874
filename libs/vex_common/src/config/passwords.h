// Access secrets of the machine: the in-memory temporary password, the
// permanent password and salt of Config, the unlock PIN of Config2, and the
// custom-client switches that lock them. None of these report errors; a
// failed file write is logged by the store and the value stays in memory.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/sync.h"

namespace password_security {

// Symbols are picked by position, so the order of these tables matters.
inline constexpr std::string_view kSymbolAlphabet = "23456789abcdefghijkmnpqrstuvwxyz";
inline constexpr std::string_view kDigitAlphabet = "0123456789";

// `length` symbols, each alphabet[r mod size] for a fresh random 64-bit r.
std::string random_symbols(std::size_t length, std::string_view alphabet);

// Lives only in memory; every process starts with a fresh one.
vex::RwLock<std::string>& TEMPORARY_PASSWORD();

// 10 or 8 symbols when "temporary-password-length" is exactly that, else 6;
// digits only when "allow-numeric-one-time-password" is "Y".
std::string generate_temporary_password();
void renew_temporary_password();
std::string temporary_password();

// "approve-mode" is "password", "verification-method" is
// "use-permanent-password" and "allow-hide-cm" is "Y".
bool hide_cm();

}  // namespace password_security

namespace config {

// The stored password, else the custom client's default, else "".
std::string permanent_password();
// Every actual change empties the trusted-device list. Locked by the switch
// "disable-change-permanent-password"; storing the custom-client default
// while nothing is stored changes nothing.
void store_permanent_password(std::string password);

// The stored salt; a new one (6 symbols) is made and stored when empty.
std::string salt();
void store_salt(std::string salt);

// "" while the switch "disable-unlock-pin" is on.
std::string unlock_pin();
void store_unlock_pin(std::string pin);

}  // namespace config
