/*
 * Runs the NAT-type test and starts the network probe threads. start_nat_test and
 * spawn_network_probes hand public_ipv6_thread and nat_test_thread to start_probe_thread.
 * nat_test_thread lets one runner past NAT_TEST_RUNNING, runs ipc::fetch_socks_via_ipc, then
 * repeats probe_nat_type with growing pauses until an attempt succeeds or a NAT type is stored.
 * probe_nat_type connects twice from one local endpoint, compares the ports the server reports and
 * stores the type. A server list carried in a reply is split, bounded by split_servers and stored
 * with its serial.
 */
#include "common/nat_test.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/thread.h"
#include "common/common.h"
#include "common/public_ipv6.h"
#include "config/options.h"
#include "config/config2.h"
#include "config/rendezvous_servers.h"
#include "ipc/fetch_socks.h"
#include "net/rendezvous.h"
#include "net/socket_client.h"
#include "net/stream.h"

namespace common {

namespace {

constexpr std::string_view kTarget = kProbeLogTarget;

// The servers of an update as the list option holds them: every entry split
// at commas, empty pieces dropped. What is kept is bounded, however many
// pieces came.
struct ServerPieces {
    std::vector<std::string_view> kept;
    std::size_t total = 0;     // non-empty pieces
    std::size_t too_long = 0;  // of them, longer than any host and port
};

// Example: entries "a,,b" and "c" give the pieces a, b and c, with total 3. A 301-byte piece
// counts in total and too_long but is not kept, and once 64 pieces are kept, later ones that fit
// are only counted.
ServerPieces split_servers(const rendezvous::ServerListUpdate& update) {
    ServerPieces out;
    for (std::string_view entry : update.rendezvous_servers) {
        std::size_t start = 0;
        // The condition uses <= and the comma position is clamped to the size, so the last piece
        // after the final comma (or the whole entry when there is none) gets its turn; start then
        // passes the size and the loop ends.
        while (start <= entry.size()) {
            const std::size_t comma = std::min(entry.find(',', start), entry.size());
            const std::string_view piece = entry.substr(start, comma - start);
            start = comma + 1;
            if (piece.empty()) continue;
            ++out.total;
            if (piece.size() > kMaxServerText)
                ++out.too_long;
            else if (out.kept.size() < kMaxServerListUpdate)
                out.kept.push_back(piece);
        }
    }
    return out;
}

// One line for whatever an update lost.
void warn_about_cuts(const ServerPieces& servers) {
    // Pieces that fit but were not kept. Example: total 70 with 2 too long leaves 68 > 64, so the
    // line also reports keeping the first 64.
    const bool cut = servers.total - servers.too_long > kMaxServerListUpdate;
    if (!cut && servers.too_long == 0) return;
    std::string text = fmt::format("Server list update holds {} servers", servers.total);
    if (servers.too_long > 0)
        text += fmt::format("; dropping {} longer than {} bytes", servers.too_long, kMaxServerText);
    if (cut) text += fmt::format("; keeping the first {}", kMaxServerListUpdate);
    vlog::warn(kTarget, "{}", text);
}

void store_server_list(const rendezvous::ServerListUpdate& update) {
    const ServerPieces servers = split_servers(update);
    warn_about_cuts(servers);
    // An update whose pieces were all dropped stores an empty list.
    config::store_option("rendezvous-servers", fmt::format("{}", fmt::join(servers.kept, ",")));
    config::store_serial(update.serial);
}

void spawn_logged(std::function<void()> body, std::string_view what) {
    if (auto started = start_probe_thread(std::move(body)); !started)
        vlog::error(kTarget, "Failed to start the {} thread: {}", what, started.error().text());
}

}  // namespace

std::atomic<bool>& NAT_TEST_RUNNING() {
    static std::atomic<bool> running{false};
    return running;
}

void start_nat_test(bool was_possible) {
    if (direct_udp_possible() != was_possible) spawn_network_probes();
}

// A failed start is only logged, so a refused IPv6 thread does not keep the NAT-test thread from
// starting.
void spawn_network_probes() {
    spawn_logged(public_ipv6_thread, "public IPv6 probe");
    spawn_logged(nat_test_thread, "NAT test");
}

std::int32_t next_nat_wait(std::int32_t previous) {
    // Computed in 64 bits so 2n + 1 cannot overflow for a large previous value. From 0 the waits
    // run 1, 3, 7, ..., 255, and the next, 511, is capped to 300.
    const std::int64_t w = 2 * std::int64_t{previous} + 1;
    return w >= kMaxNatWaitSeconds ? kMaxNatWaitSeconds : static_cast<std::int32_t>(w);
}

std::string format_duration(std::chrono::nanoseconds duration) {
    // A negative duration is shown as 0ns.
    const std::uint64_t ns = duration.count() < 0 ? 0 : static_cast<std::uint64_t>(duration.count());
    struct Unit {
        std::uint64_t size;
        int digits;
        const char* name;
    };
    // Ordered largest first, so the first unit the value reaches is the one used.
    static constexpr Unit kUnits[] = {{1000000000, 9, "s"}, {1000000, 6, "ms"}, {1000, 3, "µs"}};
    for (const auto& u : kUnits) {
        if (ns < u.size) continue;
        std::string text = std::to_string(ns / u.size);
        if (const std::uint64_t rest = ns % u.size) {
            // The remainder is zero-padded to the unit's digits, then its trailing zeros are cut.
            // 1,500,000,000 ns gives 1 and "500000000", hence "1.5s"; 1,000,000,005 ns gives
            // "1.000000005s".
            std::string fraction = fmt::format("{:0{}}", rest, u.digits);
            fraction.erase(fraction.find_last_not_of('0') + 1);
            text += "." + fraction;
        }
        return text + u.name;
    }
    return std::to_string(ns) + "ns";
}

void nat_test_thread() {
    // One test-and-set: of two threads starting together only one runs.
    if (NAT_TEST_RUNNING().exchange(true, std::memory_order_acq_rel)) return;
    // The destructor clears the flag on every return below, so a later configuration change can
    // start the test again.
    struct Clear {
        ~Clear() { NAT_TEST_RUNNING().store(false, std::memory_order_release); }
    } clear;

    // The answer matters only through what it stores.
    if (!run_on_new_runtime("NAT test", ipc::fetch_socks_via_ipc())) return;
    // Without direct UDP no probe is made, and the symmetric type is stored outright.
    if (!direct_udp_possible()) {
        config::store_nat_type(static_cast<std::int32_t>(rendezvous::NatType::SYMMETRIC));
        return;
    }
    std::int32_t wait = 0;
    while (true) {
        // attempt is empty when no runtime could be built, and the thread then gives up. Otherwise
        // it holds an error, which is logged and retried, or probe_nat_type's true or false.
        auto attempt = run_on_new_runtime("NAT test", probe_nat_type());
        if (!attempt) return;
        if (!*attempt) vlog::error(kTarget, "test nat: {}", attempt->error().text());
        else if (**attempt) return;
        // A non-zero stored type also ends the retries, even after a failed attempt.
        if (config::nat_type() != 0) return;
        wait = next_nat_wait(wait);
        probe_sleep(std::chrono::seconds(wait));
    }
}

Task<vex::Result<bool>> probe_nat_type() {
    vlog::info(kTarget, "Testing nat ...");
    const auto start = ProbeClock::now();
    const std::string server = config::rendezvous_server();
    // The second target is the same server with its port shifted by -1.
    const std::string targets[2] = {server, socket_client::shift_port(server, -1)};
    rendezvous::NatProbeRequest request;
    request.serial = config::serial();
    const auto envelope = rendezvous::RendezvousEnvelope::with_nat_probe_request(request);
    // Empty for the first connect. It is then set from that connection, so the second connect
    // leaves from the same local address and port, which makes the two reported ports comparable.
    std::optional<tcp::Endpoint> local;
    std::int32_t ports[2] = {0, 0};

    for (int i = 0; i < 2; ++i) {
        auto transport =
            co_await socket_client::connect_transport(targets[i], local, server_timeout_ms(kNatConnectTimeoutMs));
        if (!transport) co_return std::unexpected(std::move(transport.error()));
        if (i == 0) {
            local = transport->local_addr();
            // The bare address: a link-local one would otherwise carry "%<if>".
            auto ip = local->address();
            if (ip.is_v6()) ip = boost::asio::ip::make_address_v6(ip.to_v6().to_bytes());
            config::store_option("local-ip-addr", ip.to_string());
        }
        if (auto sent = co_await transport->send(envelope); !sent) co_return std::unexpected(std::move(sent.error()));
        auto message = co_await transport->receive_bounded(server_timeout_ms(stream::kDefaultReceiveTimeoutMs));
        // A reply larger than any honest one fails the attempt as a failed
        // connect does: one error line, then the retry.
        if (!message) co_return std::unexpected(std::move(message.error()));
        // No answer from the first target: the second is not asked.
        if (!*message) break;
        // A reply of another kind leaves the port at 0, so the attempt returns false.
        if (const auto* reply = (*message)->nat_probe_reply()) {
            vlog::debug(kTarget, "Got nat response from {}: port={}", targets[i], reply->port);
            ports[i] = reply->port;
            if (reply->server_update) store_server_list(*reply->server_update);
        }
    }
    // A missing or non-positive port from either target means no type is measured, and nothing is
    // stored.
    if (ports[0] <= 0 || ports[1] <= 0) co_return false;
    // Example: reported ports 40000 and 40000 give asymmetric; 40000 and 40002 give symmetric.
    const auto type = ports[0] == ports[1] ? rendezvous::NatType::ASYMMETRIC : rendezvous::NatType::SYMMETRIC;
    config::store_nat_type(static_cast<std::int32_t>(type));
    vlog::info(kTarget, "Tested nat type: {} in {}", rendezvous::nat_type_name(type),
               format_duration(ProbeClock::now() - start));
    co_return true;
}

}  // namespace common
