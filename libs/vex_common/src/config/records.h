// The configuration records that travel both to files and over IPC. Field
// order is the order of the TOML files and of the IPC JSON form.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace config {

using Bytes = std::vector<std::uint8_t>;

// Proxy settings; `password` is plain in memory and sealed in the file.
struct Socks5Server {
    std::string proxy;
    std::string username;
    std::string password;

    bool operator==(const Socks5Server&) const = default;
};

// Ed25519 signing pair: secret key (64 bytes) first, then public key (32).
// The record accepts lists of any length.
struct KeyPair {
    Bytes secret_key;
    Bytes public_key;

    bool operator==(const KeyPair&) const = default;
};

// The main record, file PRODUCT_NAME + ".toml".
struct Config {
    std::string id;
    std::string enc_id;
    std::string password;
    std::string salt;
    KeyPair key_pair;
    bool key_confirmed = false;
    std::map<std::string, bool> keys_confirmed;

    bool operator==(const Config&) const = default;
};

// The second record, file PRODUCT_NAME + "2.toml".
struct Config2 {
    std::string rendezvous_server;
    std::int32_t nat_type = 0;
    std::int32_t serial = 0;
    std::string unlock_pin;
    std::string trusted_devices;
    std::optional<Socks5Server> socks;
    std::map<std::string, std::string> options;

    bool operator==(const Config2&) const = default;
};

}  // namespace config
