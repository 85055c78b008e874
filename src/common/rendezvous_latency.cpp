/*
 * Measures the connect time to each configured rendezvous server on one runtime and records
 * microseconds, or -1, per server. With fewer than two servers nothing runs, and the recorded
 * latencies are reset once all tests have ended.
 */
#include "common/rendezvous_latency.h"

#include <boost/asio/detached.hpp>

#include "config/rendezvous_servers.h"
#include "net/socket_client.h"

namespace common {

void test_rendezvous_servers() {
    const auto servers = config::rendezvous_servers();
    if (servers.size() < 2) return;
    auto io = new_runtime("rendezvous latency test");
    if (!io) return;
    // Every connection is under way before any is awaited.
    for (const auto& server : servers) boost::asio::co_spawn(*io, test_rendezvous_server(server), boost::asio::detached);
    // run returns once every spawned test has finished, so the reset comes after all the records.
    io->run();
    config::reset_server_latencies();
}

Task<void> test_rendezvous_server(std::string server) {
    const auto start = ProbeClock::now();
    bool connected = false;
    {
        auto transport = co_await socket_client::connect_server(socket_client::with_default_port(server),
                                                                server_timeout_ms(kLatencyConnectTimeoutMs));
        connected = transport.has_value();
        // Dropping the transport closes it; the time includes the close.
    }
    if (!connected) {
        config::record_server_latency(std::move(server), -1);
        co_return;
    }
    const auto elapsed = ProbeClock::now() - start;
    // A negative elapsed time is recorded as 0. A positive one is cut to whole microseconds, so
    // 1.2345 ms is recorded as 1234.
    const auto micros = elapsed.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
    config::record_server_latency(std::move(server), micros);
}

}  // namespace common
