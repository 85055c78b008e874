// The public IPv6 probe: the local address the system picks for a route to
// the first STUN endpoint, then a race of STUN binding requests to every
// endpoint. It runs at most once in 60 seconds; what it finds is kept in
// PUBLIC_IPV6 and logged.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/error.h"
#include "base/sync.h"
#include "common/probe_thread.h"
#include "sys/clock.h"

namespace common {

using UdpEndpoint = boost::asio::ip::udp::endpoint;

inline constexpr std::chrono::seconds kIpv6ProbeInterval{60};
// Tried in this order; the local step uses the first.
inline constexpr std::string_view kPublicStunServers[] = {
    "stun.nimbrel.net:19302", "stun2.nimbrel.net:3478", "stun3.nimbrel.net:3478"};

struct PublicIpv6 {
    // Always with port 0.
    std::optional<UdpEndpoint> address;
    // When the last probe that passed the 60-second rule began, on
    // sys::clock()'s monotonic clock.
    std::optional<sys::Nanos> last_start;
};
vex::Mutex<PublicIpv6>& PUBLIC_IPV6();
// Test only: back to the state at start.
void reset_public_ipv6_for_tests();

// The STUN endpoints: NIMBREL_STUN_SERVERS (read once) when set, else the
// public ones. A malformed value is an error, never the public list.
vex::Result<std::vector<std::string>> stun_servers();
// Comma-separated "host:port" or "[v6]:port" texts, at least one.
vex::Result<std::vector<std::string>> parse_stun_servers(std::string_view text);
// Test only: the value NIMBREL_STUN_SERVERS stands for (nullopt: unset).
void set_stun_servers_for_test(std::optional<std::string> value);

// First byte 0x20 to 0x3f: a global unicast address.
bool is_global_unicast(const boost::asio::ip::address_v6& address);
// "[addr]:port".
std::string socket_address_text(const UdpEndpoint& endpoint);

// The end of a task started on a runtime.
class TaskHandle {
public:
    explicit TaskHandle(const boost::asio::any_io_executor& executor);
    // Called when the task has ended.
    void finish() const;
    // Resumes once the task has ended.
    Task<void> wait() const;

private:
    struct State {
        explicit State(const boost::asio::any_io_executor& ex) : signal(ex) {}
        bool done = false;
        boost::asio::steady_timer signal;
    };
    std::shared_ptr<State> state_;
};

// The thread's body: a runtime of its own running discover_public_ipv6 and
// the query it starts; queries still running when the race is decided are
// abandoned with the runtime.
void public_ipv6_thread();
// The 60-second rule, the local step, then query_public_ipv6 started on
// this runtime; nothing when the rule stops the probe.
Task<std::optional<TaskHandle>> discover_public_ipv6();
// Races one STUN query per endpoint; the first success is stored.
Task<void> query_public_ipv6();
// (server, mapped IPv6 address with the port the server saw).
Task<vex::Result<std::pair<std::string, UdpEndpoint>>> stun_query_ipv6(std::string server);

}  // namespace common
