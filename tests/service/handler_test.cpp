// The request handler against the real service on a fresh HOME: every row
// of the handler table, its replies byte for byte where they are fixed, the
// configuration files it writes and the log lines it leaves.
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <variant>

#include <toml++/toml.h>

#include "common/common.h"
#include "common/platform_macos.h"
#include "config/password_security.h"
#include "config/trusted_devices.h"
#include "ipc/data.h"
#include "service/harness.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace {

using namespace service_harness;
using ipc::Data;
namespace fs = std::filesystem;

// One message of every variant, each with its default content.
template <std::size_t... I>
std::vector<Data> every_variant(std::index_sequence<I...>) {
    // One default-constructed alternative per index of Data::Value, expanded from the index pack.
    return {Data(std::variant_alternative_t<I, Data::Value>{})...};
}
// VARIANT_COUNT sets how many alternatives are built, so every variant of Data reaches the table
// test.
std::vector<Data> every_variant() { return every_variant(std::make_index_sequence<Data::VARIANT_COUNT>{}); }

// "<digits>:<digits>" and nothing else.
bool line_and_column(std::string_view text) {
    // Splits at the first colon; a second colon lands in the column part and fails the digit
    // check, so "12:34" passes while "12:3:4" and ":4" do not.
    const auto colon = text.find(':');
    auto digits = [](std::string_view d) {
        return !d.empty() && std::ranges::all_of(d, [](char ch) { return ch >= '0' && ch <= '9'; });
    };
    return colon != std::string_view::npos && digits(text.substr(0, colon)) && digits(text.substr(colon + 1));
}

// 36 characters, lower-case hex in groups of 8-4-4-4-12, version 4, variant 1.
bool is_uuid_v4(std::string_view text) {
    // Dashes must sit at 8, 13, 18 and 23 and nowhere else; hex digits must be lower case;
    // position 14 is the version digit and position 19 must be one of 8, 9, a or b.
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        const char ch = text[i];
        if (dash != (ch == '-')) return false;
        if (!dash && !((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
    }
    return text[14] == '4' && std::string_view("89ab").find(text[19]) != std::string_view::npos;
}

// Runs the real service and talks to it over one client connection; requests and replies are JSON
// frames read in order, so a reply is paired with its request only by position.
class HandlerTest : public ServiceHarness {
protected:
    // Waits until the service is ready, then opens the connection every helper uses.
    void start_service() {
        start_ready();
        client_ = connect();
    }

    // Sends one request and returns the next frame as it came.
    std::optional<std::string> ask_raw(const Data& request) {
        EXPECT_TRUE(client_->send_frame(request.to_json()));
        return client_->read_frame();
    }
    // A missing or undecodable frame records a failure and yields Empty, so the calling test still
    // runs its own checks.
    Data ask(const Data& request) {
        auto frame = ask_raw(request);
        if (!frame) {
            ADD_FAILURE() << "no reply to " << request.to_json();
            return Data(Data::Empty{});
        }
        auto reply = Data::from_json(*frame);
        if (!reply) {
            ADD_FAILURE() << "undecodable reply " << *frame;
            return Data(Data::Empty{});
        }
        return std::move(*reply);
    }
    // Sends without reading; any reply stays queued for the next read.
    void tell(const Data& request) { EXPECT_TRUE(client_->send_frame(request.to_json())); }
    // The request got no reply: the next frame answers a later probe.
    void expect_no_reply(const Data& request) {
        // Relies on order: had the request been answered, that reply would be the next frame
        // instead of the ClickTime answer.
        tell(request);
        EXPECT_EQ(ask_raw(Data::ClickTime{}), R"({"t":"ClickTime","c":0})") << request.to_json();
    }

    // A reply of another type or for another name is a failure and yields nullopt, as does a null
    // value.
    std::optional<std::string> get(const std::string& name) {
        auto reply = ask(Data::Config{name, std::nullopt});
        const auto* config = reply.get_if<Data::Config>();
        if (!config || config->name != name) {
            ADD_FAILURE() << "reply to " << name << ": " << reply.to_json();
            return std::nullopt;
        }
        return config->value;
    }
    // Config sets get no reply, so a set alone does not show that it has taken effect.
    void set(const std::string& name, const std::string& value) { tell(Data::Config{name, value}); }
    // Waits for the line that follows a set, so the next step sees its effect.
    void set_and_wait(const std::string& name, const std::string& value) {
        set(name, value);
        // "<name> updated" is the line the service logs once a set is applied.
        EXPECT_TRUE(wait_log(name + " updated")) << name;
    }

    // Writes a configuration file before the service starts; the suffix picks the file: empty for
    // the main one, "2" or "_local".
    void plant(std::string_view suffix, const std::string& text) {
        fs::create_directories(config_path(suffix).parent_path());
        testing_support::write_file(config_path(suffix), text);
    }
    // Counts whole-message matches over all log lines so far, earlier steps included.
    int count_log(std::string_view message) const {
        int n = 0;
        for (const auto& line : log_lines())
            if (log_message(line) == message) ++n;
        return n;
    }

    std::optional<RawClient> client_;
};

// Every variant but Close is sent with a MouseMoveTime marker behind it; the frames before the
// marker's answer are that request's replies and must name the same variant. The variants that
// replied must match the table exactly, and the service must still accept connections at the end.
TEST_F(HandlerTest, EveryVariantIsAnsweredOrDroppedAsTheTableSays) {
    start_service();
    const std::set<std::string> answered = {
        "SystemInfo", "ClickTime",          "MouseMoveTime", "OnlineStatus",   "Config",
        "Options",    "NatType",            "ConfirmedKey",  "Socks",          "SyncConfig",
        "SwitchSidesRequest", "VideoConnCount", "HwCodecConfig", "SocksWs", "ControlPermissionsRemoteModify",
    };
    std::set<std::string> replied;
    for (const Data& request : every_variant()) {
        const std::string name(request.name());
        // Close would end the service.
        if (name == "Close") continue;
        tell(request);
        tell(Data::MouseMoveTime{});  // marks the end of the request's replies
        for (;;) {
            auto frame = client_->read_frame();
            ASSERT_TRUE(frame) << "after " << name;
            // When the request is MouseMoveTime, its first such frame is its own reply, so the
            // marker's answer is read separately below.
            if (*frame == R"({"t":"MouseMoveTime","c":0})" && name != "MouseMoveTime") break;
            auto reply = Data::from_json(*frame);
            ASSERT_TRUE(reply) << *frame;
            EXPECT_EQ(reply->name(), request.name()) << *frame;
            replied.insert(name);
            if (name == "MouseMoveTime") {
                ASSERT_EQ(client_->read_frame(), R"({"t":"MouseMoveTime","c":0})");
                break;
            }
        }
    }
    EXPECT_EQ(replied, answered);
    // A fresh connection still succeeds, so no request stopped the service.
    EXPECT_TRUE(RawClient::connect(socket_path()).has_value());
}

// Replies compared as exact text, field order and nulls included: Config names with no value echo
// the name with null, MouseMoveTime 7 still answers 0, and Options with a map answers null.
TEST_F(HandlerTest, FixedRepliesByteForByte) {
    start_service();
    const std::pair<Data, std::string> cases[] = {
        {Data::ClickTime{}, R"({"t":"ClickTime","c":0})"},
        {Data::MouseMoveTime{7}, R"({"t":"MouseMoveTime","c":0})"},
        {Data::OnlineStatus{}, R"({"t":"OnlineStatus","c":[0,false]})"},
        {Data::NatType{}, R"({"t":"NatType","c":0})"},
        {Data::VideoConnCount{}, R"({"t":"VideoConnCount","c":0})"},
        {Data::ControlPermissionsRemoteModify{}, R"({"t":"ControlPermissionsRemoteModify","c":null})"},
        {Data::ConfirmedKey{}, R"({"t":"ConfirmedKey","c":null})"},
        {Data::Socks{}, R"({"t":"Socks","c":null})"},
        {Data::SocksWs{}, R"({"t":"SocksWs","c":[null,""]})"},
        {Data::HwCodecConfig{}, R"({"t":"HwCodecConfig","c":null})"},
        {Data::Config{"fingerprint", std::nullopt}, R"({"t":"Config","c":["fingerprint",null]})"},
        {Data::Config{"voice-call-input", std::nullopt}, R"({"t":"Config","c":["voice-call-input",null]})"},
        {Data::Config{"no-such-name", std::nullopt}, R"({"t":"Config","c":["no-such-name",null]})"},
        {Data::Config{"ID", std::nullopt}, R"({"t":"Config","c":["ID",null]})"},
        {Data::Config{"rendezvous-server", std::nullopt}, R"({"t":"Config","c":["rendezvous-server",null]})"},
        {Data::Options{std::map<std::string, std::string>{{"a", "1"}}}, R"({"t":"Options","c":null})"},
    };
    for (const auto& [request, expected] : cases) EXPECT_EQ(ask_raw(request), expected) << request.to_json();
}

// The text joins the log folder under HOME's Library/Logs/<app name>, the main config path and the
// active user name.
TEST_F(HandlerTest, SystemInfoNamesLogDirConfigFileAndUser) {
    start_service();
    auto reply = ask(Data::SystemInfo{});
    const auto* info = reply.get_if<Data::SystemInfo>();
    ASSERT_TRUE(info && info->value);
    const fs::path log_dir = home() / "Library" / "Logs" / app_name();
    EXPECT_EQ(*info->value, "log_path: " + log_dir.string() + ", config: " + config_path("").string() +
                                ", username: " + platform::macos::active_username());
}

// Get rows over planted files: rendezvous_server is the file's server followed by the option list,
// "s.example:21116" then "b.example,c.example"; salt has six characters and is written to the main
// file when first read; the temporary password has six characters and stays the same between
// reads.
TEST_F(HandlerTest, ConfigGetTable) {
    plant("", "id = '123456789'\n");
    plant("2", "rendezvous_server = 's.example:21116'\nserial = 4\n\n[options]\n"
               "rendezvous-servers = 'b.example,c.example'\n");
    start_service();
    const auto id = get("id");
    EXPECT_EQ(id, "123456789");
    const auto salt = get("salt");
    ASSERT_TRUE(salt && salt->size() == 6);
    EXPECT_NE(read_config("").find("salt = '" + *salt + "'"), std::string::npos);
    EXPECT_EQ(get("rendezvous_server"), "s.example:21116,b.example,c.example");
    EXPECT_EQ(get("rendezvous_servers"), "b.example,c.example");
    EXPECT_EQ(get("unlock-pin"), "");
    EXPECT_EQ(get("permanent-password"), "");
    EXPECT_EQ(get("trusted-devices"), "[]");
    // Every test runs under its own product name: a custom client.
    EXPECT_EQ(get("hide_cm"), "false");
    const auto temporary = get("temporary-password");
    ASSERT_TRUE(temporary);
    EXPECT_EQ(temporary->size(), 6u);
    EXPECT_EQ(get("temporary-password"), temporary);
}

TEST_F(HandlerTest, HideCmWhenThePasswordAloneDecides) {
    start_service();
    tell(Data::Options{std::map<std::string, std::string>{
        {"approve-mode", "password"}, {"verification-method", "use-permanent-password"}, {"allow-hide-cm", "Y"}}});
    // Reading the reply also orders the get below after the set.
    ASSERT_EQ(client_->read_frame(), R"({"t":"Options","c":null})");
    // true once approve mode is password, verification uses the permanent password and
    // allow-hide-cm is Y.
    EXPECT_EQ(get("hide_cm"), "true");
}

// Set rows: a new id drops the key confirmation and leaves no fingerprint; salt is stored as
// given; the unlock pin and permanent password are stored sealed; a temporary-password set makes a
// new password instead of taking the value; voice-call-input raises the audio restart.
TEST_F(HandlerTest, ConfigSetTable) {
    plant("", "id = 'old'\nkey_confirmed = true\n");
    start_service();
    set_and_wait("id", "987654321");
    const std::string main = read_config("");
    // Changing the id turns key_confirmed off.
    EXPECT_NE(main.find("key_confirmed = false"), std::string::npos) << main;
    EXPECT_EQ(get("id"), "987654321");
    EXPECT_EQ(get("fingerprint"), std::nullopt);

    set_and_wait("salt", "s4lt");
    EXPECT_EQ(get("salt"), "s4lt");
    EXPECT_NE(read_config("").find("salt = 's4lt'"), std::string::npos);

    // "-" is outside the base64 alphabet, so the sealed text cannot hold it.
    set_and_wait("unlock-pin", "12-34");
    EXPECT_EQ(get("unlock-pin"), "12-34");
    const std::string second = read_config("2");
    EXPECT_EQ(second.find("12-34"), std::string::npos) << second;
    // The sealed pin sits under unlock_pin in the second file and opens back to "12-34".
    const auto stored_pin = toml::parse(second)["unlock_pin"].value<std::string>();
    ASSERT_TRUE(stored_pin) << second;
    const auto opened = password_security::decrypt_stored(*stored_pin);
    EXPECT_TRUE(opened.opened) << *stored_pin;
    EXPECT_EQ(opened.value, "12-34");

    set_and_wait("permanent-password", "pass word");
    EXPECT_EQ(get("permanent-password"), "pass word");
    EXPECT_EQ(read_config("").find("pass word"), std::string::npos) << "stored sealed";

    const auto before = get("temporary-password");
    set_and_wait("temporary-password", "ignored");
    const auto after = get("temporary-password");
    // Differs from both the old password and the value sent.
    EXPECT_NE(after, before);
    EXPECT_NE(after, "ignored");

    set_and_wait("voice-call-input", "");
    EXPECT_EQ(get("voice-call-input"), "");
    EXPECT_TRUE(wait_log("restart the audio service, freezing now..."));

    // Names outside the table, and names only the get table knows.
    for (const char* name : {"no-such-name", "rendezvous_server", "trusted-devices", "fingerprint", "Salt"})
        expect_no_reply(Data::Config{name, "x"});
    // Counted after every request in the loop above has been followed by a probe, so all of them
    // have been handled.
    for (const char* name : {"no-such-name", "rendezvous_server", "trusted-devices", "fingerprint", "Salt"})
        EXPECT_EQ(count_log(std::string(name) + " updated"), 0) << name;
    // "Salt" with a capital S left salt as it was: names match case-sensitively.
    EXPECT_EQ(get("salt"), "s4lt");
}

// With key_confirmed true, ConfirmedKey returns a pair of 64 and 32 bytes, and the fingerprint is
// computed from the second part.
TEST_F(HandlerTest, ConfirmedKeyAndFingerprint) {
    plant("", "key_confirmed = true\n");
    start_service();
    auto reply = ask(Data::ConfirmedKey{});
    const auto* key = reply.get_if<Data::ConfirmedKey>();
    ASSERT_TRUE(key && key->value);
    EXPECT_EQ(key->value->first.size(), 64u);
    ASSERT_EQ(key->value->second.size(), 32u);
    EXPECT_EQ(get("fingerprint"), common::public_key_fingerprint(key->value->second));
    // The same pair every time, and it reaches the file.
    EXPECT_EQ(ask(Data::ConfirmedKey{}), reply);
    // The pair may reach the file after the reply, hence the wait.
    EXPECT_TRUE(testing_support::wait_until([&] { return read_config("").find("key_pair") != std::string::npos; }));
    // ConfirmedKey carrying a value gets no reply.
    expect_no_reply(Data::ConfirmedKey{key->value});
}

// Reads a TOML array of integers as bytes; items that are not integers become 0, and a null or
// non-array node gives an empty vector.
std::vector<std::uint8_t> toml_bytes(const toml::node* node) {
    std::vector<std::uint8_t> out;
    if (const auto* array = node ? node->as_array() : nullptr)
        for (const auto& b : *array) out.push_back(static_cast<std::uint8_t>(b.value_or<std::int64_t>(0)));
    return out;
}

// The key pair as the main configuration file holds it; empty when absent.
std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>> stored_key_pair(const fs::path& file) {
    const toml::table doc = toml::parse_file(file.string());
    const auto* pair = doc["key_pair"].as_array();
    // A key_pair that is not a two-element array gives two empty vectors.
    if (!pair || pair->size() != 2) return {};
    return {toml_bytes(pair->get(0)), toml_bytes(pair->get(1))};
}

// With a minimum stack size no thread can get, each thread start fails; the service logs an ERROR
// line naming the thread and goes on serving.
TEST_F(HandlerTest, RefusedThreadsAreLoggedAndTheServiceGoesOn) {
    // More stack than the address space holds: every thread the service
    // starts under the stack-size rule is refused.
    plant("", "key_confirmed = true\n");
    StartOptions options;
    // 2^62 bytes.
    options.env["NIMBREL_MIN_STACK"] = std::to_string(std::size_t{1} << 62);
    start_ready(options);
    client_ = connect();
    // Waits for an ERROR line whose message starts with prefix; the error text after it is not
    // checked.
    auto logged_as_error = [&](std::string_view prefix) {
        return testing_support::wait_until([&] {
            return std::ranges::any_of(log_lines(), [&](const std::string& line) {
                return line.find(" ERROR ") != std::string::npos && log_message(line).starts_with(prefix);
            });
        });
    };

    tell(Data::TestRendezvousServer{});
    EXPECT_TRUE(logged_as_error("Failed to start a thread for TestRendezvousServer: "));
    // Direct UDP turned off: both probes would start.
    EXPECT_EQ(ask_raw(Data::Options{std::map<std::string, std::string>{{"allow-websocket", "Y"}}}),
              R"({"t":"Options","c":null})");
    EXPECT_TRUE(logged_as_error("Failed to start the public IPv6 probe thread: "));
    EXPECT_TRUE(logged_as_error("Failed to start the NAT test thread: "));

    // A new key pair is stored before it is handed out, since no thread can.
    auto reply = ask(Data::ConfirmedKey{});
    const auto* key = reply.get_if<Data::ConfirmedKey>();
    ASSERT_TRUE(key && key->value);
    EXPECT_TRUE(logged_as_error("Failed to start the key pair store thread: "));
    // No wait is needed: with its thread refused, the pair is already in the file when the reply
    // arrives.
    EXPECT_EQ(stored_key_pair(config_path("")), *key->value);
    EXPECT_EQ(ask(Data::ConfirmedKey{}), reply);

    EXPECT_EQ(ask_raw(Data::ClickTime{}), R"({"t":"ClickTime","c":0})");
    // A new connection is served too.
    client_ = connect();
    EXPECT_EQ(ask_raw(Data::NatType{}), R"({"t":"NatType","c":0})");
}

// A custom-client default zz-custom=dark: a set value equal to it is not written, reads merge the
// default in dash and underscore forms, and an empty map clears every stored option while the
// defaults stay.
TEST_F(HandlerTest, OptionsGetSetAndEmptyMap) {
    write_custom_client({R"("default-settings":{"zz-custom":"dark"})"});
    start_service();
    const std::map<std::string, std::string> options = {{"a", "1"}, {"b", ""}, {"zz-custom", "dark"}};
    EXPECT_EQ(ask_raw(Data::Options{options}), R"({"t":"Options","c":null})");
    const std::string second = read_config("2");
    EXPECT_NE(second.find("a = '1'"), std::string::npos) << second;
    EXPECT_EQ(second.find("zz-custom"), std::string::npos) << "equal to its default: not stored";
    auto merged = ask(Data::Options{});
    ASSERT_TRUE(merged.is<Data::Options>());
    // The default reaches the option map in both its dash and underscore forms.
    EXPECT_EQ(merged.get_if<Data::Options>()->value,
              (std::map<std::string, std::string>{{"a", "1"}, {"b", ""}, {"zz-custom", "dark"}, {"zz_custom", "dark"}}));

    // The empty map leaves only the defaults in the merged reply and removes "a" from the file.
    EXPECT_EQ(ask_raw(Data::Options{std::map<std::string, std::string>{}}), R"({"t":"Options","c":null})");
    EXPECT_EQ(ask(Data::Options{}).get_if<Data::Options>()->value,
              (std::map<std::string, std::string>{{"zz-custom", "dark"}, {"zz_custom", "dark"}}));
    EXPECT_EQ(read_config("2").find("a = "), std::string::npos);
}

// An unwatched change logs no restart; the first watched batch logs "server restart"; the same
// values again plus audio-input raise only the audio restart, so the server count stays at 1.
TEST_F(HandlerTest, WatchedOptionChangesRaiseRestarts) {
    start_service();
    using Map = std::map<std::string, std::string>;
    EXPECT_EQ(ask_raw(Data::Options{Map{{"unwatched", "1"}}}), R"({"t":"Options","c":null})");
    EXPECT_EQ(ask_raw(Data::Options{Map{{"stop-service", "Y"}, {"allow-insecure-tls-fallback", "Y"}}}),
              R"({"t":"Options","c":null})");
    ASSERT_TRUE(wait_log("server restart"));
    // stop-service and allow-insecure-tls-fallback repeat their values, so they are no change this
    // time.
    EXPECT_EQ(ask_raw(Data::Options{Map{{"stop-service", "Y"}, {"allow-insecure-tls-fallback", "Y"},
                                        {"audio-input", "Mic"}}}),
              R"({"t":"Options","c":null})");
    ASSERT_TRUE(wait_log("restart the audio service, freezing now..."));
    EXPECT_EQ(count_log("server restart"), 1);
}

// Setting a proxy logs "socks updated" and one server restart, Socks and SocksWs report it and the
// second file holds it; a proxy with an empty address clears it, with a second update and restart,
// and its address leaves the file.
TEST_F(HandlerTest, SocksSetClearAndQuery) {
    // Clearing the proxy starts the NAT test: it must find a loopback server.
    plant("2", "rendezvous_server = '127.0.0.1:9'\n");
    start_service();
    const config::Socks5Server proxy{"127.0.0.1:1080", "user", "secret"};
    tell(Data::Socks{proxy});
    ASSERT_TRUE(wait_log("socks updated"));
    EXPECT_EQ(count_log("server restart"), 1);
    EXPECT_EQ(ask(Data::Socks{}), Data(Data::Socks{proxy}));
    EXPECT_EQ(ask(Data::SocksWs{}), Data(Data::SocksWs{std::pair{std::optional(proxy), std::string()}}));
    const std::string second = read_config("2");
    EXPECT_NE(second.find("127.0.0.1:1080"), std::string::npos) << second;

    // An empty address clears the proxy even with a user and password given.
    tell(Data::Socks{config::Socks5Server{"", "user", "x"}});
    EXPECT_EQ(ask(Data::Socks{}), Data(Data::Socks{}));
    EXPECT_EQ(count_log("socks updated"), 2);
    EXPECT_EQ(count_log("server restart"), 2);
    EXPECT_EQ(read_config("2").find("127.0.0.1:1080"), std::string::npos);
}

// SyncConfig returns both records; sending them back replaces both, and stop-service among the
// options raises a server restart.
TEST_F(HandlerTest, SyncConfigReadsAndReplacesBothRecords) {
    start_service();
    auto first = ask(Data::SyncConfig{});
    const auto* records = first.get_if<Data::SyncConfig>();
    ASSERT_TRUE(records && records->value);
    auto [main, second] = *records->value;
    main.id = "111222333";
    main.salt = "abcdef";
    second.options = {{"stop-service", "Y"}, {"x", "y"}};
    // NatType then reports 2.
    second.nat_type = 2;
    EXPECT_EQ(ask_raw(Data::SyncConfig{std::pair{main, second}}), R"({"t":"SyncConfig","c":null})");
    EXPECT_EQ(get("id"), "111222333");
    EXPECT_EQ(ask_raw(Data::NatType{}), R"({"t":"NatType","c":2})");
    EXPECT_NE(read_config("2").find("stop-service = 'Y'"), std::string::npos);
    EXPECT_NE(read_config("").find("salt = 'abcdef'"), std::string::npos);
    EXPECT_TRUE(wait_log("server restart"));
}

// Two requests for the same peer get two distinct version-4 UUIDs.
TEST_F(HandlerTest, SwitchSidesRequestsGetFreshUuids) {
    start_service();
    std::set<std::string> seen;
    for (int i = 0; i < 2; ++i) {
        auto reply = ask(Data::SwitchSidesRequest{"peer"});
        const auto* uuid = reply.get_if<Data::SwitchSidesRequest>();
        ASSERT_TRUE(uuid);
        EXPECT_TRUE(is_uuid_v4(uuid->value)) << uuid->value;
        seen.insert(uuid->value);
    }
    EXPECT_EQ(seen.size(), 2u);
}

// Restore-token rows: "get" returns an option from the _local file, "N" for the two punch options
// when unset and "" for other names; "clear" removes the option and answers ""; "set" and
// upper-case "GET" get no reply.
TEST_F(HandlerTest, RestoreTokenRows) {
    plant("_local", "[options]\nenable-ipv6-punch = 'Y'\n");
    plant("2", "rendezvous_server = '127.0.0.1:21116'\n");
    start_service();
    using Token = Data::WaylandScreencastRestoreToken;
    EXPECT_EQ(ask(Token{"enable-udp-punch", "get"}), Data(Token{"enable-udp-punch", "N"}));
    EXPECT_EQ(ask(Token{"enable-ipv6-punch", "get"}), Data(Token{"enable-ipv6-punch", "Y"}));
    EXPECT_EQ(ask(Token{"other", "get"}), Data(Token{"other", ""}));
    EXPECT_EQ(ask(Token{"enable-ipv6-punch", "clear"}), Data(Token{"enable-ipv6-punch", ""}));
    EXPECT_EQ(read_config("_local").find("enable-ipv6-punch"), std::string::npos);
    EXPECT_EQ(ask(Token{"enable-ipv6-punch", "get"}), Data(Token{"enable-ipv6-punch", "N"}));
    expect_no_reply(Token{"enable-ipv6-punch", "set"});
    expect_no_reply(Token{"enable-ipv6-punch", "GET"});
}

TEST_F(HandlerTest, TrustedDevicesRemoveAndClear) {
    start_service();
    // The list is stored sealed for this machine; seal it here as the service would.
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    // Two devices with ids {1, 2} and {3} and the same timestamp.
    const config::TrustedDevices devices = {{{1, 2}, now, "1", "a", "Mac OS"}, {{3}, now, "2", "b", "Linux"}};
    auto records = ask(Data::SyncConfig{});
    auto pair = records.get_if<Data::SyncConfig>()->value.value();
    pair.second.trusted_devices = password_security::encrypt_for_store(
        config::trusted_devices_json(devices), password_security::kTrustedDevicesLimit, "trusted_devices");
    ASSERT_EQ(ask_raw(Data::SyncConfig{pair}), R"({"t":"SyncConfig","c":null})");
    EXPECT_EQ(get("trusted-devices"), config::trusted_devices_json(devices));

    // Not waited for: the get below is read after it on the same connection, which orders the two.
    tell(Data::RemoveTrustedDevices{{{1, 2}, {9}}});
    EXPECT_EQ(get("trusted-devices"), config::trusted_devices_json({devices[1]}));
    tell(Data::ClearTrustedDevices{});
    EXPECT_EQ(get("trusted-devices"), "[]");
}

// Needs root: the service runs in its own mount namespace with a 128 KiB tmpfs as the config
// folder. A 256 KiB option cannot be written, so the failure is logged, the old file stays and no
// temporary file is left; a small store afterwards succeeds.
TEST_F(HandlerTest, FailedStoreOnAFullDiskLeavesNoTemporaryFile) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a file system";
    // The configuration folder is a tiny file system in the service's own
    // mount namespace; the test sees it through /proc/<pid>/root.
    const fs::path target = config_path("2");
    const std::string folder = target.parent_path().string();
    StartOptions options;
    // unshare gives the service a private mount namespace; the shell mounts the tmpfs and then
    // execs the service with the remaining arguments.
    options.wrapper = {"/usr/bin/unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                       "mkdir -p '" + folder + "' && mount -t tmpfs -o size=128k tmpfs '" + folder +
                           "' && exec \"$0\" \"$@\""};
    const auto& service = start_ready(options);
    client_ = connect();
    // The file as seen inside the service's namespace.
    const fs::path seen = fs::path("/proc/" + std::to_string(service.pid()) + "/root") / target.relative_path();
    auto store = [&](std::map<std::string, std::string> map) {
        EXPECT_EQ(ask_raw(Data::Options{std::move(map)}), R"({"t":"Options","c":null})");
    };
    // Names of every entry in the folder other than the target file.
    auto temporary_files = [&] {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(seen.parent_path()))
            if (entry.path().filename() != target.filename()) names.push_back(entry.path().filename().string());
        return names;
    };

    store({{"a", "1"}});
    const std::string before = testing_support::read_file(seen);
    ASSERT_NE(before.find("a = '1'"), std::string::npos) << before;

    // 256 << 10 is 262,144 bytes, twice the tmpfs size.
    store({{"big", std::string(256 << 10, 'x')}});
    EXPECT_TRUE(wait_log("Failed to store 2 config: Failed to write configuration file"));
    EXPECT_EQ(testing_support::read_file(seen), before);
    EXPECT_EQ(temporary_files(), std::vector<std::string>{});

    // The space is free again: a small store goes through.
    store({{"b", "2"}});
    EXPECT_NE(testing_support::read_file(seen).find("b = '2'"), std::string::npos);
    // Only the large store failed.
    EXPECT_EQ(count_log("Failed to store 2 config: Failed to write configuration file"), 1);
}

// Keys nested 200,000 and 100,000 levels deep make both files fail to load as Bad TOML; each is
// set aside under ".bad" with its text unchanged, and built-in defaults serve instead: the default
// server list and a new id.
TEST_F(HandlerTest, ConfigurationFilesNestedTooDeepAreSetAsideAndTheDefaultsServe) {
    auto dotted = [](std::size_t parts) {
        std::string out = "a";
        for (std::size_t i = 1; i < parts; ++i) out += ".a";
        return out;
    };
    const std::string main_text = "id = '123456789'\n" + dotted(200'000) + " = 1\n";
    const std::string second_text = "rendezvous_server = 's.example:21116'\n[" + dotted(100'000) + "]\n";
    plant("", main_text);
    plant("2", second_text);
    start_service();
    EXPECT_EQ(get("rendezvous_server"), "rendezvous.nimbrel.net:21116,rendezvous.nimbrel.net");
    const auto id = get("id");
    ASSERT_TRUE(id);
    EXPECT_NE(*id, "123456789");
    for (const auto& [suffix, text] : {std::pair{"", main_text}, std::pair{"2", second_text}}) {
        const std::string path = config_path(suffix).string();
        EXPECT_TRUE(wait_log("Failed to load config '" + path + "': Bad TOML data")) << suffix;
        EXPECT_TRUE(testing_support::read_file(path + ".bad") == text) << suffix;
    }
    EXPECT_EQ(ask_raw(Data::ClickTime{}), R"({"t":"ClickTime","c":0})");
}

// A 4 MiB option makes the Options reply larger than the socket buffers; once the client goes,
// both pending replies fail. Each failure is logged at DEBUG with its error kind and source
// position, and the second request's set is still stored.
TEST_F(HandlerTest, FailedReplyIsLoggedAndTheRequestCompletes) {
    // A reply far larger than the socket buffers keeps the first send waiting
    // until the client has gone; the request behind it then fails too.
    plant("2", "[options]\nbig = '" + std::string(4 << 20, 'x') + "'\n");
    start_service();
    tell(Data::Options{});
    tell(Data::Options{std::map<std::string, std::string>{{"audio-input", "Mic"}}});
    client_.reset();
    // The guard still runs after the failed acknowledgement.
    ASSERT_TRUE(wait_log("restart the audio service, freezing now..."));
    std::vector<std::string> failures;
    // Failure lines are the DEBUG lines carrying an ipc module position.
    for (const auto& l : log_lines())
        if (l.find(" DEBUG ") != std::string::npos && l.find(", libnimbrel::ipc:") != std::string::npos)
            failures.push_back(log_message(l));
    ASSERT_EQ(failures.size(), 2u);
    for (const auto& line : failures) {
        // "<debug form>, <module>:<file>:<line>:<column>".
        EXPECT_TRUE(line.starts_with("Error { kind: BrokenPipe, message: ") ||
                    line.starts_with("Error { kind: ConnectionReset, message: "))
            << line;
        // 20 is the length of " }, libnimbrel::ipc:", so the position text starts right after it.
        const auto at = line.find(" }, libnimbrel::ipc:");
        ASSERT_NE(at, std::string::npos) << line;
        const std::string_view position = std::string_view(line).substr(at + 20);
        // 5 is the length of ".cpp:"; what follows must be line:column.
        const auto file_end = position.find(".cpp:");
        ASSERT_NE(file_end, std::string_view::npos) << line;
        EXPECT_EQ(position.substr(0, file_end), "src/ipc/handler") << line;
        EXPECT_TRUE(line_and_column(position.substr(file_end + 5))) << line;
    }
    // The two failed sends sit at different places in the handler.
    EXPECT_NE(failures[0], failures[1]) << "each reply names its own position";
    // The set carried by the second request is stored despite its failed reply.
    EXPECT_NE(read_config("2").find("audio-input = 'Mic'"), std::string::npos);
    // The service goes on.
    client_ = connect();
    EXPECT_EQ(ask_raw(Data::ClickTime{}), R"({"t":"ClickTime","c":0})");
}

}  // namespace
