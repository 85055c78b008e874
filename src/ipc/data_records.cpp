/*
 * Converts the three configuration records to and from JSON. Writers emit every member and pass
 * text through write_text or write_key first, so bad UTF-8 is replaced rather than refused.
 * Readers hand each field to json::read_plain_record together with a name table, and a callback
 * picks the target member by the field's index in that table. Each member is parsed by
 * json::read_lenient, except the proxy settings inside Config2, which are parsed strictly. Output
 * from write_json for a record reads back through its matching *_from_json function.
 */
#include "ipc/data_records.h"

#include <array>
#include <string_view>

#include "base/utf8.h"

namespace ipc {
namespace {

// The position of each name here is the index `i` that the reader callbacks switch on, so
// reordering or inserting a name changes which member a field lands in.
constexpr std::array<std::string_view, 3> SOCKS_FIELDS = {"proxy", "username", "password"};
constexpr std::array<std::string_view, 7> CONFIG_FIELDS = {
    "id", "enc_id", "password", "salt", "key_pair", "key_confirmed", "keys_confirmed"};
constexpr std::array<std::string_view, 7> CONFIG2_FIELDS = {
    "rendezvous_server", "nat_type", "serial", "unlock_pin", "trusted_devices", "socks", "options"};

// Exactly two byte arrays: the secret key, then the public key.
json::Result<config::KeyPair> read_key_pair(const json::Value& v) {
    // Any length other than two fails here before either element is looked at.
    auto elems = json::read_array_n(v, 2);
    if (!elems) return std::unexpected(elems.error());
    auto secret = json::read_bytes((*elems)[0]);
    if (!secret) return std::unexpected(secret.error());
    auto pub = json::read_bytes((*elems)[1]);
    if (!pub) return std::unexpected(pub.error());
    return config::KeyPair{std::move(*secret), std::move(*pub)};
}

json::Result<std::map<std::string, bool>> read_bool_map(const json::Value& v) {
    return json::read_map(v, json::read_bool);
}

json::Result<std::map<std::string, std::string>> read_text_map(const json::Value& v) {
    return json::read_map(v, json::read_text);
}

}  // namespace

void write_text(json::Writer& w, std::string_view text) {
    if (vex::utf8::is_valid(text))
        w.string(text);
    else
        w.string(vex::utf8::lossy(text));
}

void write_key(json::Writer& w, std::string_view name) {
    if (vex::utf8::is_valid(name))
        w.key(name);
    else
        w.key(vex::utf8::lossy(name));
}

void write_json(json::Writer& w, const config::Socks5Server& s) {
    w.begin_object();
    w.key("proxy");
    write_text(w, s.proxy);
    w.key("username");
    write_text(w, s.username);
    w.key("password");
    write_text(w, s.password);
    w.end_object();
}

void write_json(json::Writer& w, const config::Config& c) {
    w.begin_object();
    // When id is left out, config_from_json gives c.id the default for a missing field.
    if (!c.id.empty()) {
        w.key("id");
        write_text(w, c.id);
    }
    w.key("enc_id");
    write_text(w, c.enc_id);
    w.key("password");
    write_text(w, c.password);
    w.key("salt");
    write_text(w, c.salt);
    // The order secret key, then public key must match read_key_pair, which takes element 0 as the
    // secret key.
    w.key("key_pair").begin_array().bytes(c.key_pair.secret_key).bytes(c.key_pair.public_key).end_array();
    w.key("key_confirmed").boolean(c.key_confirmed);
    w.key("keys_confirmed").begin_object();
    for (const auto& [k, v] : c.keys_confirmed) {
        write_key(w, k);
        w.boolean(v);
    }
    w.end_object();
    w.end_object();
}

void write_json(json::Writer& w, const config::Config2& c) {
    w.begin_object();
    w.key("rendezvous_server");
    write_text(w, c.rendezvous_server);
    w.key("nat_type").integer(c.nat_type);
    w.key("serial").integer(c.serial);
    w.key("unlock_pin");
    write_text(w, c.unlock_pin);
    w.key("trusted_devices");
    write_text(w, c.trusted_devices);
    w.key("socks");
    // A null written here reads back in config2_from_json as a reset optional.
    if (c.socks)
        write_json(w, *c.socks);
    else
        w.null();
    w.key("options").begin_object();
    for (const auto& [k, v] : c.options) {
        write_key(w, k);
        write_text(w, v);
    }
    w.end_object();
    w.end_object();
}

json::Result<config::Socks5Server> socks5_from_json(const json::Value& v) {
    config::Socks5Server s;
    auto st = json::read_plain_record(v, SOCKS_FIELDS, json::Missing::Default,
                                      [&](std::size_t i, const json::Value& f) -> json::Status {
                                          // Index 0 selects proxy, 1 selects username, and any
                                          // other index (only 2 exists) selects password.
                                          std::string* out = i == 0 ? &s.proxy : i == 1 ? &s.username : &s.password;
                                          return json::read_lenient(f, *out, json::read_text);
                                      });
    if (!st) return std::unexpected(st.error());
    return s;
}

json::Result<config::Config> config_from_json(const json::Value& v) {
    config::Config c;
    auto st = json::read_plain_record(
        v, CONFIG_FIELDS, json::Missing::Default, [&](std::size_t i, const json::Value& f) -> json::Status {
            switch (i) {
                case 0: return json::read_lenient(f, c.id, json::read_text);
                case 1: return json::read_lenient(f, c.enc_id, json::read_text);
                case 2: return json::read_lenient(f, c.password, json::read_text);
                case 3: return json::read_lenient(f, c.salt, json::read_text);
                // An unusable key_pair leaves the default-constructed pair in place rather than a
                // half-filled one, because the pair is assigned only after both arrays have been
                // read.
                case 4: return json::read_lenient(f, c.key_pair, read_key_pair);
                case 5: return json::read_lenient(f, c.key_confirmed, json::read_bool);
                // Index 6, keys_confirmed, falls to the default branch, so this switch must stay
                // in step with CONFIG_FIELDS.
                default: return json::read_lenient(f, c.keys_confirmed, read_bool_map);
            }
        });
    if (!st) return std::unexpected(st.error());
    return c;
}

json::Result<config::Config2> config2_from_json(const json::Value& v) {
    config::Config2 c;
    auto st = json::read_plain_record(
        v, CONFIG2_FIELDS, json::Missing::Default, [&](std::size_t i, const json::Value& f) -> json::Status {
            switch (i) {
                case 0: return json::read_lenient(f, c.rendezvous_server, json::read_text);
                // nat_type and serial are read as 32-bit integers, matching the integer() calls
                // that write them.
                case 1: return json::read_lenient(f, c.nat_type, json::read_int<std::int32_t>);
                case 2: return json::read_lenient(f, c.serial, json::read_int<std::int32_t>);
                case 3: return json::read_lenient(f, c.unlock_pin, json::read_text);
                case 4: return json::read_lenient(f, c.trusted_devices, json::read_text);
                case 5: {
                    // No default here: anything but null or a record rejects.
                    if (f.is_null()) {
                        c.socks.reset();
                        return {};
                    }
                    // Unlike the other fields, a wrong kind here, such as a string or a number,
                    // rejects the whole Config2 rather than keeping the default. Objects and
                    // arrays are both passed on.
                    if (!f.is_object() && !f.is_array()) return json::reject("proxy settings expected");
                    auto s = socks5_from_json(f);
                    // An error from the nested proxy record also fails the outer read, so c.socks
                    // is assigned only when it parsed in full.
                    if (!s) return std::unexpected(s.error());
                    c.socks = std::move(*s);
                    return {};
                }
                default: return json::read_lenient(f, c.options, read_text_map);
            }
        });
    if (!st) return std::unexpected(st.error());
    return c;
}

}  // namespace ipc
