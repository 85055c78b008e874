// Which rendezvous server the probes use, the candidate list, and the
// latencies the latency test measures, which switch Config2's stored server
// to the fastest one.
//
// Lock order: CONFIG2, then SERVER_LATENCIES.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/sync.h"

namespace config {

inline constexpr int RENDEZVOUS_PORT = 21116;
// The product's public rendezvous domain; request handling compares hosts
// with it, so it is defined here once.
inline constexpr std::string_view RENDEZVOUS_DOMAIN = "nimbrel.net";
inline constexpr std::string_view DEFAULT_RENDEZVOUS_SERVER = "rendezvous.nimbrel.net";
static_assert(DEFAULT_RENDEZVOUS_SERVER.ends_with(RENDEZVOUS_DOMAIN));

// "rendezvous-servers" counts only while Config2's serial is above this.
inline constexpr std::int32_t kServerListSerialThreshold = 3;

// "custom-rendezvous-server", else Config2's server, else the first
// candidate; ":21116" appended when the text holds no colon at all.
std::string rendezvous_server();
// [custom server] when set; else, while serial > 3, the pieces of
// "rendezvous-servers" split at "," that contain a "."; else the default.
// Never empty.
std::vector<std::string> rendezvous_servers();

// Server text to latency in microseconds (-1: unreachable).
using ServerLatencies = std::map<std::string, std::int64_t>;
vex::Mutex<ServerLatencies>& SERVER_LATENCIES();

void reset_server_latencies();
// Records the latency, then stores the fastest server with a latency of at
// least 1 as Config2's server when it differs.
void record_server_latency(std::string server, std::int64_t latency);
// The largest latency recorded, 0 when none is.
std::int64_t max_server_latency();

}  // namespace config
