/*
 * Tests how the rendezvous server in use and the server list are derived from override options and
 * from the Config2 record's rendezvous_server, serial and options. It also tests how recorded
 * server latencies decide which server is stored. set_record writes the three record fields
 * directly while holding the CONFIG2 write guard. The latency tests detect file writes with mark
 * and written_since_mark, and they check log lines captured under the vex_common::config target.
 */
#include "config/rendezvous_servers.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "config/config2.h"
#include "fixtures/settings_env.h"

namespace {

using namespace settings_test;
using Servers = std::vector<std::string>;

class RendezvousServers : public SettingsEnv {
protected:
    // Replaces server, serial and options together under one write guard, so each case starts from
    // a record built only from its own fields.
    static void set_record(std::string server, std::int32_t serial, config::OptionMap options) {
        auto c2 = config::CONFIG2().write();
        c2->rendezvous_server = std::move(server);
        c2->serial = serial;
        c2->options = std::move(options);
    }
};

TEST_F(RendezvousServers, DefaultsUnderTheProductDomain) {
    // The port appended to a host given without one, as in "example.net:21116" below.
    EXPECT_EQ(config::RENDEZVOUS_PORT, 21116);
    EXPECT_EQ(config::DEFAULT_RENDEZVOUS_SERVER, "rendezvous.nimbrel.net");
    EXPECT_EQ(config::RENDEZVOUS_DOMAIN, "nimbrel.net");
}

// From the cases: a custom-rendezvous-server override wins and gets :21116 only when it has no
// colon, so "example.net:3000" and "::1" stay as given. Otherwise the record's server comes first,
// then the first entry of the list, then the default. rendezvous-servers is used only when serial
// is above 3 (3 and -5 fall back). It is split on commas without trimming, and only pieces
// containing a dot are kept.
TEST_F(RendezvousServers, ServerAndListRules) {
    const std::string def(config::DEFAULT_RENDEZVOUS_SERVER);
    struct Case {
        const char* name;
        std::string custom;        // "custom-rendezvous-server"; "" unset
        std::string record_server;
        std::int32_t serial;
        std::string list_option;   // "rendezvous-servers"; "" unset
        std::string want_server;
        Servers want_list;
    } cases[] = {
        {"custom with port", "example.net:3000", "", 0, "", "example.net:3000", {"example.net:3000"}},
        {"custom bare host", "example.net", "s.example", 9, "a.example", "example.net:21116", {"example.net"}},
        {"custom IPv6 without port", "::1", "", 0, "", "::1", {"::1"}},
        {"nothing configured", "", "", 0, "", def + ":21116", {def}},
        {"filtered list", "", "", 4, "a.example,b,c.example:5,,d", "a.example:21116", {"a.example", "c.example:5"}},
        {"no piece with a dot", "", "", 4, "b", def + ":21116", {def}},
        {"serial at threshold", "", "", 3, "a.example", def + ":21116", {def}},
        {"negative serial", "", "", -5, "a.example", def + ":21116", {def}},
        {"blank kept", "", "", 4, "a.example, b.example", "a.example:21116", {"a.example", " b.example"}},
        {"record server first", "", "s.example", 4, "a.example", "s.example:21116", {"a.example"}},
        {"record server with port", "", "s.example:7", 0, "", "s.example:7", {def}},
    };
    for (const auto& c : cases) {
        config::OptionMap options;
        // An empty list_option leaves the key out of the options map instead of storing an empty
        // value.
        if (!c.list_option.empty()) options["rendezvous-servers"] = c.list_option;
        set_record(c.record_server, c.serial, options);
        set(config::OVERRIDE_OPTIONS(),
            c.custom.empty() ? config::OptionMap{} : config::OptionMap{{"custom-rendezvous-server", c.custom}});
        EXPECT_EQ(config::rendezvous_server(), c.want_server) << c.name;
        EXPECT_EQ(config::rendezvous_servers(), c.want_list) << c.name;
    }
}

// A server with a usable latency lower than the stored one's becomes the stored server and writes
// the file. A latency of -1 or 0 never wins. Re-recording the current best with the same value
// writes nothing, and a new, lower result for a known server takes over again.
TEST_F(RendezvousServers, LatencySwitchesStoredServer) {
    // Collects log messages from this point on; they are checked after all steps.
    vlog::Capture capture;
    struct Step {
        const char* server;
        std::int64_t latency;
        bool writes;
        const char* stored;
    } steps[] = {
        {"a", 500, true, "a"},
        {"b", 200, true, "b"},
        {"b", 200, false, "b"},  // already the stored one
        {"c", -1, false, "b"},   // a failed server never becomes best
        {"d", 0, false, "b"},
        {"a", 100, true, "a"},   // a new result for a known server replaces it
    };
    for (const auto& s : steps) {
        mark(config2_path());
        config::record_server_latency(s.server, s.latency);
        EXPECT_EQ(written_since_mark(config2_path()), s.writes) << s.server << " " << s.latency;
        EXPECT_EQ(config::config2_snapshot().rendezvous_server, s.stored);
    }
    // Each switch logs two messages: the new server, then every latency recorded so far as JSON.
    // Steps that keep the stored server log nothing.
    EXPECT_EQ(capture.messages("vex_common::config"),
              (std::vector<std::string>{"Update rendezvous_server in config to a", R"({"a": 500})",
                                        "Update rendezvous_server in config to b", R"({"a": 500, "b": 200})",
                                        "Update rendezvous_server in config to a",
                                        R"({"a": 100, "b": 200, "c": -1, "d": 0})"}));
    // The maximum spans every recorded latency, failures included: max(100, 200, -1, 0) = 200.
    EXPECT_EQ(config::max_server_latency(), 200);
    // Forgets the in-memory record, so the next snapshot comes from the file.
    config::reset_config2_for_tests();
    EXPECT_EQ(config::config2_snapshot().rendezvous_server, "a");  // in the file
}

// None of -1, 0 or the int64 maximum selects a server, so nothing is stored and the file is never
// created. max_server_latency still reports the largest recorded value. It gives -1 when only a
// failure is recorded, and 0 once reset_server_latencies has emptied the set.
TEST_F(RendezvousServers, UnusableLatenciesAndMaximum) {
    EXPECT_EQ(config::max_server_latency(), 0);
    config::record_server_latency("a", -1);
    config::record_server_latency("b", 0);
    config::record_server_latency("c", std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(config::config2_snapshot().rendezvous_server, "");
    EXPECT_FALSE(std::filesystem::exists(config2_path()));
    EXPECT_EQ(config::max_server_latency(), std::numeric_limits<std::int64_t>::max());

    config::reset_server_latencies();
    config::record_server_latency("a", -1);
    EXPECT_EQ(config::max_server_latency(), -1);
    config::reset_server_latencies();
    EXPECT_EQ(config::max_server_latency(), 0);
}

}  // namespace
