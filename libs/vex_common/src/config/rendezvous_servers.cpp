/*
 * Chooses the rendezvous server address and keeps a shared map of measured latencies; each new
 * measurement can rewrite Config2's stored server to the fastest reachable entry and save the
 * file. rendezvous_server() prefers the custom option, then Config2's stored server, then the
 * first candidate. rendezvous_servers() returns the whole candidate list built by the same rules.
 * Latency writers hold SERVER_LATENCIES only briefly. When switching servers they hold CONFIG2's
 * write lock and take the map lock again under it for the debug dump.
 */
#include "config/rendezvous_servers.h"

#include <limits>
#include <optional>
#include <utility>

#include "base/log.h"
#include "config/config2.h"
#include "config/config_file.h"
#include "config/options.h"

namespace config {
namespace {

constexpr std::string_view kTarget = "vex_common::config";

// Formats the map as {"a": 5, "b": -1} in key order, for the debug log only.
std::string latencies_debug(const ServerLatencies& map) {
    std::string out = "{";
    bool first = true;
    for (const auto& [server, latency] : map) {
        if (!first) out += ", ";
        first = false;
        out += debug_quoted(server);
        out += ": ";
        out += std::to_string(latency);
    }
    return out + "}";
}

// Smallest usable latency; a tie keeps the entry met first.
std::optional<std::string> fastest_server() {
    auto map = SERVER_LATENCIES().lock();
    const std::string* best = nullptr;
    std::int64_t best_latency = std::numeric_limits<std::int64_t>::max();
    for (const auto& [server, latency] : *map) {
        // Latencies of 0 or below are skipped, so -1 (unreachable) never wins. The strict < keeps
        // the earliest of equal latencies, and map order is key order.
        if (latency >= 1 && latency < best_latency) {
            best = &server;
            best_latency = latency;
        }
    }
    if (!best) return std::nullopt;
    // Copied while the lock is still held, since best points into the map.
    return *best;
}

// The pieces of `list` split at "," that contain a ".", in order, at most
// `limit` of them; the text after the last one taken is not looked at.
std::vector<std::string> listed_servers(std::string_view list, std::size_t limit) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // Example: list "a.com,x,b.org" with limit 5 gives [a.com, b.org]. With limit 1 the loop stops
    // after a.com.
    while (out.size() < limit) {
        const std::size_t comma = list.find(',', start);
        // When no comma remains, the piece runs to the end of the text.
        const std::string_view piece = list.substr(start, comma == std::string_view::npos ? list.npos : comma - start);
        if (piece.find('.') != std::string_view::npos) out.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return out;
}

// rendezvous_servers(), at most `limit` (>= 1) of them.
std::vector<std::string> candidates(std::size_t limit) {
    std::string custom = option_value("custom-rendezvous-server");
    // A custom server replaces the list entirely and gives a one-element result whatever the
    // limit.
    if (!custom.empty()) return {std::move(custom)};
    const std::int32_t serial = CONFIG2().read()->serial;
    if (serial > kServerListSerialThreshold) {
        auto out = listed_servers(option_value("rendezvous-servers"), limit);
        // An empty filtered list falls back to the default rather than returning nothing.
        if (!out.empty()) return out;
    }
    return {std::string(DEFAULT_RENDEZVOUS_SERVER)};
}

}  // namespace

std::string rendezvous_server() {
    std::string s = option_value("custom-rendezvous-server");
    if (s.empty()) s = CONFIG2().read()->rendezvous_server;
    // Only the first candidate is needed; the list may be long.
    if (s.empty()) s = candidates(1).front();
    // Example: "host" becomes "host:21116" and "host:1234" is kept. Any colon at all, such as one
    // inside an IPv6 literal, suppresses the port.
    if (s.find(':') == std::string::npos) s += ":" + std::to_string(RENDEZVOUS_PORT);
    return s;
}

std::vector<std::string> rendezvous_servers() { return candidates(std::numeric_limits<std::size_t>::max()); }

vex::Mutex<ServerLatencies>& SERVER_LATENCIES() {
    static vex::Mutex<ServerLatencies> latencies;
    return latencies;
}

void reset_server_latencies() { *SERVER_LATENCIES().lock() = ServerLatencies{}; }

void record_server_latency(std::string server, std::int64_t latency) {
    // The map lock is released at the end of this statement, before fastest_server takes it again.
    SERVER_LATENCIES().lock()->insert_or_assign(std::move(server), latency);
    auto best = fastest_server();
    if (!best) return;
    // Held until return, across the compare, the debug dump and the file write, so the comparison
    // and the update happen under one lock.
    auto c2 = CONFIG2().write();
    if (*best == c2->rendezvous_server) return;
    vlog::debug(kTarget, "Update rendezvous_server in config to {}", *best);
    if (vlog::enabled(vlog::Level::Debug, kTarget)) {
        // Taken while CONFIG2 is held, which matches the lock order CONFIG2 then SERVER_LATENCIES.
        auto map = SERVER_LATENCIES().lock();
        vlog::debug(kTarget, "{}", latencies_debug(*map));
    }
    c2->rendezvous_server = std::move(*best);
    write_config_file(*c2, kConfig2Suffix);
}

std::int64_t max_server_latency() {
    auto map = SERVER_LATENCIES().lock();
    // Unreachable entries count here: a map holding only -1 gives -1, not 0.
    if (map->empty()) return 0;
    std::int64_t max = std::numeric_limits<std::int64_t>::min();
    for (const auto& [server, latency] : *map) max = std::max(max, latency);
    return max;
}

}  // namespace config
