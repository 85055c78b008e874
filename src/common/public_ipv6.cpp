/*
 * Finds a public IPv6 address for this machine and keeps it in PUBLIC_IPV6 with port 0.
 * public_ipv6_thread builds a runtime and runs discover_public_ipv6. That function applies the
 * 60-second rule under the state's lock, records the route-chosen local address when it is global
 * unicast, and spawns query_public_ipv6 with a TaskHandle the thread waits on. query_public_ipv6
 * spawns stun_query_ipv6 for each server, and a shared race record stores the first success. The
 * servers come from a test override, an environment variable read once, or the built-in list.
 */
#include "common/public_ipv6.h"

#include <cstdlib>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "net/stun.h"
#include "net/tcp.h"

namespace common {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

constexpr std::string_view kTarget = kProbeLogTarget;

// Process-wide state of the probes is never destroyed: detached probe
// threads may still use it while the process ends.
vex::Mutex<std::optional<std::optional<std::string>>>& stun_servers_override() {
    static auto* value = new vex::Mutex<std::optional<std::optional<std::string>>>;
    return *value;
}

std::optional<std::string> stun_servers_variable() {
    // An override wins, even one that says the variable is unset.
    if (auto forced = *stun_servers_override().lock()) return *forced;
    // The environment is read on the first call only and kept for the life of the process.
    static const auto* value = [] {
        const char* v = std::getenv("NIMBREL_STUN_SERVERS");
        return new std::optional<std::string>(v ? std::optional<std::string>(v) : std::nullopt);
    }();
    return *value;
}

// A UDP socket on [::]:0.
vex::Result<udp::socket> bound_v6_socket(const asio::any_io_executor& ex) {
    udp::socket socket(ex);
    boost::system::error_code ec;
    socket.open(udp::v6(), ec);
    // Binding is skipped when opening failed; the error from either step is returned.
    if (!ec) socket.bind(udp::endpoint(udp::v6(), 0), ec);
    if (ec) return std::unexpected(vex::Error::from_error_code(ec));
    return socket;
}

// The first IPv6 address of a blocking lookup of the endpoint text.
vex::Result<udp::endpoint> resolve_v6(const asio::any_io_executor& ex, const std::string& server) {
    auto host_port = tcp::split_target(server);
    if (!host_port) return std::unexpected(std::move(host_port.error()));
    udp::resolver resolver(ex);
    boost::system::error_code ec;
    // No address-configured filter: a loopback-only machine still resolves ::1.
    auto results = resolver.resolve(host_port->first, std::to_string(host_port->second),
                                    udp::resolver::flags(), ec);
    // A failed lookup and a lookup with no IPv6 result both end in the NotFound error.
    if (!ec)
        for (const auto& r : results)
            if (r.endpoint().address().is_v6()) return r.endpoint();
    return vex::fail(vex::ErrorKind::NotFound, "Failed to resolve STUN ipv6 server address: " + server);
}

void store_address(udp::endpoint address) {
    // The port is cleared here, so the stored value keeps the port-0 rule whatever endpoint is
    // passed in.
    address.port(0);
    PUBLIC_IPV6().lock()->address = address;
}

// The source address the system picks for a route to the first endpoint;
// nothing is sent.
vex::Status local_step(const asio::any_io_executor& ex) {
    auto servers = stun_servers();
    if (!servers) return std::unexpected(std::move(servers.error()));
    auto socket = bound_v6_socket(ex);
    if (!socket) return std::unexpected(std::move(socket.error()));
    // Only the first endpoint is used by this step.
    auto server = resolve_v6(ex, servers->front());
    if (!server) return std::unexpected(std::move(server.error()));
    boost::system::error_code ec;
    // Connecting a UDP socket only fixes the route and the source address; no datagram is sent.
    socket->connect(*server, ec);
    if (ec) return std::unexpected(vex::Error::from_error_code(ec));
    auto local = socket->local_endpoint(ec);
    if (ec) return std::unexpected(vex::Error::from_error_code(ec));
    // Only a global unicast source is stored. A source such as fe80::1 or ::1 stores nothing, and
    // the step still succeeds.
    if (local.address().is_v6() && is_global_unicast(local.address().to_v6())) {
        local.port(0);
        store_address(local);
        vlog::debug(kTarget, "Found public IPv6 address locally: {}", socket_address_text(local));
    }
    return {};
}

}  // namespace

vex::Mutex<PublicIpv6>& PUBLIC_IPV6() {
    static auto* state = new vex::Mutex<PublicIpv6>;
    return *state;
}

void reset_public_ipv6_for_tests() { *PUBLIC_IPV6().lock() = {}; }

// Example: "a:1,[::1]:2" gives two entries. "::1:3478" fails because its unbracketed host holds a
// colon. An empty item, such as one after a trailing comma, fails too, so a successful result is
// never empty.
vex::Result<std::vector<std::string>> parse_stun_servers(std::string_view text) {
    std::vector<std::string> servers;
    std::size_t start = 0;
    while (true) {
        const auto comma = text.find(',', start);
        std::string_view item = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        auto host_port = tcp::split_target(item);
        // An IPv6 host needs its brackets.
        if (!host_port || host_port->first.empty() || host_port->second == 0 ||
            (!item.starts_with('[') && host_port->first.find(':') != std::string::npos))
            return vex::fail(vex::ErrorKind::InvalidInput,
                             fmt::format("malformed NIMBREL_STUN_SERVERS entry \"{}\": want host:port or [v6]:port", item));
        servers.emplace_back(item);
        if (comma == std::string_view::npos) return servers;
        start = comma + 1;
    }
}

vex::Result<std::vector<std::string>> stun_servers() {
    if (auto value = stun_servers_variable()) return parse_stun_servers(*value);
    return std::vector<std::string>(std::begin(kPublicStunServers), std::end(kPublicStunServers));
}

void set_stun_servers_for_test(std::optional<std::string> value) { *stun_servers_override().lock() = std::move(value); }

bool is_global_unicast(const asio::ip::address_v6& address) {
    // Tests for 2000::/3. 2001:db8::1 begins with 0x20 and passes; fe80::1 begins with 0xfe and
    // fails.
    const auto first = address.to_bytes()[0];
    return first >= 0x20 && first <= 0x3f;
}

std::string socket_address_text(const UdpEndpoint& endpoint) {
    if (endpoint.address().is_v6())
        return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
    return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

TaskHandle::TaskHandle(const asio::any_io_executor& executor) : state_(std::make_shared<State>(executor)) {
    // The timer never expires on its own; only the cancel in finish wakes a waiter.
    state_->signal.expires_at(asio::steady_timer::time_point::max());
}

void TaskHandle::finish() const {
    // done is set before the cancel, so a wait begun after finish returns at once.
    state_->done = true;
    state_->signal.cancel();
}

Task<void> TaskHandle::wait() const {
    // Copying the shared state keeps the timer alive during the suspension even if this handle is
    // destroyed.
    auto state = state_;
    // as_tuple turns the cancellation into a value, so the wake-up does not throw.
    if (!state->done) co_await state->signal.async_wait(asio::as_tuple(asio::use_awaitable));
}

void public_ipv6_thread() {
    auto io = new_runtime("public IPv6 probe");
    if (!io) return;
    auto body = []() -> Task<void> {
        if (auto handle = co_await discover_public_ipv6()) co_await handle->wait();
    };
    // Ending the runtime abandons the queries that lost the race.
    asio::co_spawn(*io, body(), [&io](std::exception_ptr e) {
        // The runtime is stopped before any exception is rethrown, so it ends either way; an
        // exception then leaves io->run() on this thread.
        io->stop();
        if (e) std::rethrow_exception(e);
    });
    io->run();
}

Task<std::optional<TaskHandle>> discover_public_ipv6() {
    const auto now = sys::clock().monotonic();
    {
        // Check and mark under one hold, so two probes starting together
        // cannot both pass.
        auto state = PUBLIC_IPV6().lock();
        // Example: a last start at 100 s and now at 130 s is within 60 s, so nothing runs. A now
        // earlier than the last start also skips.
        if (state->last_start && (now < *state->last_start || now - *state->last_start < kIpv6ProbeInterval))
            co_return std::nullopt;
        state->last_start = now;
    }
    auto ex = co_await asio::this_coro::executor;
    // A failed local step only warns; the STUN query still runs.
    if (auto local = local_step(ex); !local)
        vlog::warn(kTarget, "Failed to bind IPv6 socket: {}", local.error().text());
    TaskHandle handle(ex);
    // The handle is finished however the query ends, including when it throws, so the thread's
    // wait resumes.
    asio::co_spawn(ex, query_public_ipv6(), [handle](std::exception_ptr e) {
        handle.finish();
        if (e) std::rethrow_exception(e);
    });
    co_return handle;
}

Task<void> query_public_ipv6() {
    auto servers = stun_servers();
    if (!servers) {
        vlog::error(kTarget, "Failed to get public IPv6 address: {}", servers.error().text());
        co_return;
    }
    auto ex = co_await asio::this_coro::executor;
    struct Race {
        explicit Race(const asio::any_io_executor& ex, std::size_t n) : pending(n), decided(ex) {}
        // Counts the queries that have not yet failed; it reaches zero only when every query has
        // failed.
        std::size_t pending;
        std::optional<std::pair<std::string, UdpEndpoint>> winner;
        vex::Error last;
        TaskHandle decided;
    };
    // Shared by every completion handler, so it lives as long as the last handler that holds it.
    auto race = std::make_shared<Race>(ex, servers->size());
    for (auto& server : *servers) {
        asio::co_spawn(ex, stun_query_ipv6(server),
                       [race](std::exception_ptr e, vex::Result<std::pair<std::string, UdpEndpoint>> result) {
                           if (e) std::rethrow_exception(e);
                           // Once the race is decided, later results are ignored.
                           if (race->winner || race->pending == 0) return;
                           if (result) {
                               race->winner = std::move(*result);
                               race->decided.finish();
                           } else {
                               race->last = std::move(result.error());
                               // The last failure's error is the one logged when every query
                               // fails.
                               if (--race->pending == 0) race->decided.finish();
                           }
                       });
    }
    // Resumes on the first success or after every query has failed.
    co_await race->decided.wait();
    if (!race->winner) {
        vlog::error(kTarget, "Failed to get public IPv6 address: {}", race->last.text());
        co_return;
    }
    auto& [server, address] = *race->winner;
    address.port(0);
    store_address(address);
    vlog::debug(kTarget, "Found public IPv6 address via STUN server {}: {}", server, socket_address_text(address));
}

// server is taken by value, so the coroutine owns its text across suspensions and can hand it back
// with the result.
Task<vex::Result<std::pair<std::string, UdpEndpoint>>> stun_query_ipv6(std::string server) {
    auto ex = co_await asio::this_coro::executor;
    auto socket = bound_v6_socket(ex);
    if (!socket) co_return std::unexpected(std::move(socket.error()));
    auto target = resolve_v6(ex, server);
    if (!target) co_return std::unexpected(std::move(target.error()));
    auto mapped = co_await stun::binding_request(*socket, *target, stun_settings());
    if (!mapped) co_return std::unexpected(std::move(mapped.error()));
    // A mapped address that is not IPv6 fails this query only; the other queries can still win.
    if (!mapped->address().is_v6())
        co_return vex::fail(vex::ErrorKind::InvalidData,
                            "STUN server returned non-IPv6 address: " + socket_address_text(*mapped));
    co_return std::pair{std::move(server), *mapped};
}

}  // namespace common
