// Sealed storage of secrets in the configuration files and the machine
// identifier that keys it. A sealed text is "00" + base64 (standard alphabet,
// padded) of a secret box (authenticator first) under a key made from the
// machine identifier and an all-zero nonce. Sealing is deterministic; other
// processes of the product read these files, so the scheme must not change.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/records.h"

namespace password_security {

inline constexpr std::size_t kSecretLimit = 128;               // ID, passwords, PIN
inline constexpr std::size_t kTrustedDevicesLimit = 1048576;   // trusted-device list

// More than 2 bytes, "00" + strict base64 of more than 15 bytes. The box is
// not opened.
bool looks_sealed(std::string_view text);

// The text to write to a file: `value` sealed; unchanged (with the error
// "Duplicate encryption!") when it already looks sealed; empty when it is empty
// or has more than `limit` characters. `field` names the value in the warning
// logged for an over-long secret; the value itself is never logged.
std::string encrypt_for_store(std::string_view value, std::size_t limit,
                              std::string_view field = "secret");

struct Stored {
    std::string value;   // what to keep in memory
    bool opened = false; // the text was sealed and opened
    bool store = false;  // the record should be written again to seal it
};
Stored decrypt_stored(std::string_view text);

enum class Direction { Seal, Open };

// Seal: the box (input + 16 bytes); never none. Open: the opened bytes, or
// none when neither the identifier key nor the public-key key opens it.
std::optional<config::Bytes> seal_or_open(std::span<const std::uint8_t> data, Direction dir);

// The machine identifier as bytes; while it cannot be read, the public key of
// the device key pair (not cached). The first call waits for the identifier:
// 16 tries for root, 8 for anyone else, 50 ms apart.
config::Bytes machine_uid();

// Where machine_uid gets the identifier, the user name and its sleep from.
struct MachineUidSource {
    std::function<vex::Result<std::string>()> read;
    std::function<std::string()> user_name;
    std::function<void(std::chrono::milliseconds)> sleep;
};
MachineUidSource default_machine_uid_source();

// Test only: forget the identifier, let the first-call wait run again, zero
// the failure-message count, and read through `source` (the real reader when
// none).
void reset_machine_uid_for_tests(std::optional<MachineUidSource> source = std::nullopt);

}  // namespace password_security
