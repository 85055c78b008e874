// JSON form of the configuration records carried by IPC messages. They are
// read leniently: a missing or unusable field takes its default, while a
// repeated key, too many array values or a grammar fault rejects the whole
// message.
#pragma once

#include "config/records.h"
#include "json/json.h"

namespace ipc {

// `Config` leaves out "id" when it is empty; every other field is written.
void write_json(json::Writer& w, const config::Socks5Server& s);
void write_json(json::Writer& w, const config::Config& c);
void write_json(json::Writer& w, const config::Config2& c);

json::Result<config::Socks5Server> socks5_from_json(const json::Value& v);
json::Result<config::Config> config_from_json(const json::Value& v);
json::Result<config::Config2> config2_from_json(const json::Value& v);

}  // namespace ipc
