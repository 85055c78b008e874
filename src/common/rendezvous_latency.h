// The rendezvous-server latency test: connect to every candidate server at
// once, record how long each took (-1 when it failed), which lets the
// configuration switch to the fastest, and empty the table at the end.
#pragma once

#include <cstdint>
#include <string>

#include "common/probe_thread.h"

namespace common {

inline constexpr std::uint64_t kLatencyConnectTimeoutMs = 18000;

// The body of the thread the handler starts for each request.
void test_rendezvous_servers();
// Measures and records one server (the key is the text as listed).
Task<void> test_rendezvous_server(std::string server);

}  // namespace common
