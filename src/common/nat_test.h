// The NAT-type test: two connections from one local address and port to the
// rendezvous server's port and the port below it; equal source ports seen by
// the server mean NAT type 1 (asymmetric), different ones type 2
// (symmetric). It runs on a thread of its own, retrying until a type is
// known, whenever a configuration change turns direct UDP on or off.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "common/probe_thread.h"

namespace common {

inline constexpr std::uint64_t kNatConnectTimeoutMs = 18000;
inline constexpr std::int32_t kMaxNatWaitSeconds = 300;
// Servers kept from a ServerListUpdate, counted after the split at commas.
// No deployment lists this many; the bound keeps a hostile reply from making
// every latency test open a connection per entry.
inline constexpr std::size_t kMaxServerListUpdate = 64;
// Longest server text kept from a ServerListUpdate: a host name (253 bytes)
// with a port fits with room to spare.
inline constexpr std::size_t kMaxServerText = 300;

// Set while a NAT-test thread runs past its start check.
std::atomic<bool>& NAT_TEST_RUNNING();

// Starts the probes when direct UDP is possible now and was not before, or
// the other way round.
void start_nat_test(bool was_possible);
// Starts the public-IPv6 probe thread, then the NAT-test thread, detached.
// A thread the system refuses is logged at error level and left out.
void spawn_network_probes();
// The NAT-test thread's body.
void nat_test_thread();
// One attempt: true when a NAT type was measured and stored.
Task<vex::Result<bool>> probe_nat_type();

// The wait after one of `previous` seconds: 2n + 1, at most 300.
std::int32_t next_nat_wait(std::int32_t previous);
// "1.5s", "250ms", "12µs", "0ns": the largest unit the duration reaches,
// with the fraction's trailing zeros dropped.
std::string format_duration(std::chrono::nanoseconds duration);

}  // namespace common
