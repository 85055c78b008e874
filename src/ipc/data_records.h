// JSON form of the configuration records carried by IPC messages. They are
// read leniently: a missing or unusable field takes its default, while a
// repeated key, too many array values or a grammar fault rejects the whole
// message.
#pragma once

#include <string_view>

#include "config/records.h"
#include "json/json.h"

namespace ipc {

// Texts and member names that are not valid UTF-8 are written with U+FFFD in
// place of each bad sequence, so that the text stays valid JSON.
void write_text(json::Writer& w, std::string_view text);
void write_key(json::Writer& w, std::string_view name);

// `Config` leaves out "id" when it is empty; every other field is written.
void write_json(json::Writer& w, const config::Socks5Server& s);
void write_json(json::Writer& w, const config::Config& c);
void write_json(json::Writer& w, const config::Config2& c);

json::Result<config::Socks5Server> socks5_from_json(const json::Value& v);
json::Result<config::Config> config_from_json(const json::Value& v);
json::Result<config::Config2> config2_from_json(const json::Value& v);

}  // namespace ipc
