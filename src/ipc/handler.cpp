#include "ipc/handler.h"

#include <spawn.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <source_location>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/log.h"
#include "base/sleep.h"
#include "base/thread.h"
#include "base/utf8.h"
#include "common/common.h"
#include "common/nat_test.h"
#include "common/rendezvous_latency.h"
#include "common/platform_macos.h"
#include "common/service_main.h"
#include "config/config.h"
#include "config/config2.h"
#include "config/options.h"
#include "config/password_security.h"
#include "config/passwords.h"
#include "config/paths.h"
#include "config/proxy_settings.h"
#include "config/local_settings.h"
#include "config/rendezvous_servers.h"
#include "config/trusted_devices.h"
#include "hwcodec/hwcodec.h"
#include "privacy_mode/privacy_mode.h"
#include "rendezvous_mediator/rendezvous_mediator.h"
#include "server/audio_service/audio_service.h"
#include "server/connection/connection.h"
#include "server/input_service/input_service.h"
#include "vexs_http/sync/sync.h"

extern char** environ;

namespace ipc {

namespace {

constexpr std::string_view kTarget = kHandlerLogTarget;

// ===========================================================================
// Calls into pieces built elsewhere. Each row below that needs one goes
// through exactly one of these functions.

// Close step 2: release keys the input service left pressed.
void release_held_keys_at_exit() { input_service::fix_key_down_timeout_at_exit(); }

// Close step 3, for a service started with "--server": privacy mode off for
// connection 0 with state 1; the result, error or not, is dropped unlogged.
void turn_off_privacy_mode_at_exit() { (void)privacy_mode::turn_off_active(0, 1); }

// Options step 3: the map carries "privacy-mode-impl-key"; switch the
// privacy-mode implementation to its value before the map is stored.
void switch_privacy_impl(const OptionMap& options) {
    if (auto key = privacy_mode::find_privacy_impl_key_option(options)) privacy_mode::switch_impl(*key);
}

// CheckHwcodec: the hardware-codec check (its thread at most once).
void start_hwcodec_check() { hwcodec::start_hwcodec_check(); }

// HwCodecConfig query: the stored configuration as compact JSON text (the
// empty text when it cannot be written); none when there is none.
std::optional<std::string> hwcodec_config_json() {
    auto config = hwcodec::get_hwcodec_config();
    if (!config) return std::nullopt;
    return hwcodec::to_json(*config);
}

// HwCodecConfig with a text: store it.
void set_hwcodec_config(const std::string& json) { hwcodec::set_hwcodec_config(json); }

// ===========================================================================
// Replies

// Sends a reply and waits until it is written. Rows build the reply in a
// local first: g++ 12 mishandles temporaries with destructors inside a
// co_await expression (it frees them twice). A failure is logged with the
// position of the reply in this file, and the request's remaining steps run
// as if it had gone out.
Task<void> reply(IpcConnection& connection, const Data& message,
                 std::source_location where = std::source_location::current()) {
    auto sent = co_await connection.send(message);
    if (!sent)
        vlog::debug(kTarget, "{}, {}", sent.error().debug_text(), vlog::source_position(kTarget, where));
}

std::string bool_text(bool value) { return value ? "true" : "false"; }

std::string join(const std::vector<std::string>& items, std::string_view sep) {
    return fmt::format("{}", fmt::join(items, sep));
}

// A path for a text reply; one that is not UTF-8 is the empty text.
std::string path_text(const std::filesystem::path& path) {
    std::string text = path.string();
    return vex::utf8::is_valid(text) ? text : std::string();
}

// ===========================================================================
// Config names

using Getter = std::optional<std::string> (*)();
using Setter = void (*)(std::string value);

struct GetRow {
    std::string_view name;
    Getter get;
};
struct SetRow {
    std::string_view name;
    Setter set;
};

// Names mix dashes and underscores exactly as peers send them.
constexpr GetRow kGetTable[] = {
    {"id", [] -> std::optional<std::string> { return config::device_id(); }},
    {"salt", [] -> std::optional<std::string> { return config::salt(); }},
    {"hide_cm",
     [] -> std::optional<std::string> {
         if (!vexs_http::sync::sync_flag() && !common::is_custom_client()) return std::nullopt;
         return bool_text(password_security::hide_cm());
     }},
    {"unlock-pin", [] -> std::optional<std::string> { return config::unlock_pin(); }},
    {"fingerprint",
     [] -> std::optional<std::string> {
         if (!config::key_confirmed()) return std::nullopt;
         return common::public_key_fingerprint(config::key_pair().public_key);
     }},
    {"trusted-devices", [] -> std::optional<std::string> { return config::trusted_devices_bytes(); }},
    {"voice-call-input", [] { return audio_service::voice_call_input_device(); }},
    {"rendezvous_server",
     [] -> std::optional<std::string> {
         return config::rendezvous_server() + "," + join(config::rendezvous_servers(), ",");
     }},
    {"temporary-password", [] -> std::optional<std::string> { return password_security::temporary_password(); }},
    {"permanent-password", [] -> std::optional<std::string> { return config::permanent_password(); }},
    {"rendezvous_servers", [] -> std::optional<std::string> { return join(config::rendezvous_servers(), ","); }},
};

constexpr SetRow kSetTable[] = {
    {"id",
     [](std::string value) {
         config::store_key_confirmed(false);
         config::store_id(std::move(value));
     }},
    {"salt", [](std::string value) { config::store_salt(std::move(value)); }},
    {"unlock-pin", [](std::string value) { config::store_unlock_pin(std::move(value)); }},
    {"voice-call-input",
     [](std::string value) { audio_service::set_voice_call_input_device(std::move(value), true); }},
    {"temporary-password", [](std::string) { password_security::renew_temporary_password(); }},
    {"permanent-password", [](std::string value) { config::store_permanent_password(std::move(value)); }},
};

template <class Row, std::size_t N>
const Row* find_row(const Row (&table)[N], std::string_view name) {
    for (const Row& row : table)
        if (row.name == name) return &row;
    return nullptr;
}

// ===========================================================================
// Close sequence

// On macOS "/usr/bin/open"; here the program found first on PATH.
constexpr const char* kOpenProgram = "open";

// Starts the application bundle again; the child inherits only the standard
// streams (every other descriptor is close-on-exec). Not waited for.
void start_open_app() {
    const std::string bundle = "/Applications/" + config::PRODUCT_NAME().snapshot() + ".app";
    std::string program = kOpenProgram;
    std::string new_instance = "-n";
    std::string bundle_arg = bundle;
    char* argv[] = {program.data(), new_instance.data(), bundle_arg.data(), nullptr};
    pid_t pid = 0;
    (void)::posix_spawnp(&pid, kOpenProgram, nullptr, nullptr, argv, environ);
}

// Set by the first Close. The sequence yields during its waits, so a later
// Close would otherwise run it again and start the application twice.
std::atomic<bool>& CLOSING() {
    static std::atomic<bool> closing{false};
    return closing;
}

Task<void> close_sequence() {
    vlog::info(kTarget, "Receive close message");
    if (CLOSING().exchange(true)) co_return;
    release_held_keys_at_exit();
    if (common::ARG_IS_SERVER()) turn_off_privacy_mode_at_exit();
    if (common::ARG_NO_OPTION()) {
        (void)::unlink(config::ipc_path("").c_str());
        co_await vex_common::sleep(1.5f);
        start_open_app();
        co_await vex_common::sleep(0.3f);
        platform::macos::terminate_app();
    }
    end_process();
}

// ===========================================================================
// The rows. One overload per variant the service acts on; every other
// variant falls to the template and is dropped without a reply.

template <class T>
Task<void> on(T&, IpcConnection&) {
    co_return;
}

Task<void> on(Data::SystemInfo&, IpcConnection& c) {
    std::string text = "log_path: " + path_text(config::log_dir()) + ", config: " +
                       path_text(config::config_file("")) + ", username: " + platform::macos::active_username();
    const Data answer = Data::SystemInfo{std::move(text)};
    co_await reply(c, answer);
}

Task<void> on(Data::ClickTime&, IpcConnection& c) {
    const Data answer = Data::ClickTime{connection::LAST_CLICK_TIME().load()};
    co_await reply(c, answer);
}

Task<void> on(Data::MouseMoveTime&, IpcConnection& c) {
    const Data answer = Data::MouseMoveTime{connection::LAST_MOUSE_MOVE_TIME().load()};
    co_await reply(c, answer);
}

Task<void> on(Data::Close&, IpcConnection&) { co_await close_sequence(); }

Task<void> on(Data::OnlineStatus&, IpcConnection& c) {
    const Data answer = Data::OnlineStatus{std::pair{config::max_server_latency(), config::key_confirmed()}};
    co_await reply(c, answer);
}

Task<void> on(Data::Config& m, IpcConnection& c) {
    if (!m.value) {
        const GetRow* row = find_row(kGetTable, m.name);
        const Data answer = Data::Config{m.name, row ? row->get() : std::nullopt};
        co_await reply(c, answer);
        co_return;
    }
    if (const SetRow* row = find_row(kSetTable, m.name)) {
        row->set(std::move(*m.value));
        vlog::info(kTarget, "{} updated", m.name);
    }
}

Task<void> on(Data::Options& m, IpcConnection& c) {
    if (!m.value) {
        const Data answer = Data::Options{config::all_options()};
        co_await reply(c, answer);
        co_return;
    }
    OptionsChangeGuard guard;
    const bool earlier_direct_udp = common::direct_udp_possible();
    if (m.value->contains("privacy-mode-impl-key")) switch_privacy_impl(*m.value);
    config::store_options(std::move(*m.value));
    const Data answer = Data::Options{};
    co_await reply(c, answer);
    common::start_nat_test(earlier_direct_udp);
    guard.drop();
}

Task<void> on(Data::NatType&, IpcConnection& c) {
    const Data answer = Data::NatType{config::nat_type()};
    co_await reply(c, answer);
}

Task<void> on(Data::ConfirmedKey& m, IpcConnection& c) {
    if (m.value) co_return;
    Data::ConfirmedKey key;
    if (config::key_confirmed()) {
        auto pair = config::key_pair();
        key.value = std::pair{std::move(pair.secret_key), std::move(pair.public_key)};
    }
    const Data answer = std::move(key);
    co_await reply(c, answer);
}

Task<void> on(Data::Socks& m, IpcConnection& c) {
    if (!m.value) {
        const Data answer = Data::Socks{config::socks_proxy()};
        co_await reply(c, answer);
        co_return;
    }
    const bool earlier_direct_udp = common::direct_udp_possible();
    if (m.value->proxy.empty()) config::store_socks_proxy(std::nullopt);
    else config::store_socks_proxy(std::move(*m.value));
    rendezvous_mediator::restart();
    vlog::info(kTarget, "socks updated");
    common::start_nat_test(earlier_direct_udp);
}

Task<void> on(Data::SyncConfig& m, IpcConnection& c) {
    if (!m.value) {
        const Data answer = Data::SyncConfig{std::pair{config::config_snapshot(), config::config2_snapshot()}};
        co_await reply(c, answer);
        co_return;
    }
    OptionsChangeGuard guard;
    config::replace_config(std::move(m.value->first));
    config::replace_config2(std::move(m.value->second));
    const Data answer = Data::SyncConfig{};
    co_await reply(c, answer);
    guard.drop();
}

Task<void> on(Data::TestRendezvousServer&, IpcConnection&) {
    start_request_thread("TestRendezvousServer", common::test_rendezvous_servers);
    co_return;
}

Task<void> on(Data::SwitchSidesRequest& m, IpcConnection& c) {
    const auto uuid = connection::insert_switch_sides_request(std::move(m.value));
    const Data answer = Data::SwitchSidesRequest{connection::uuid_text(uuid)};
    co_await reply(c, answer);
}

Task<void> on(Data::CheckHwcodec&, IpcConnection&) {
    start_hwcodec_check();
    co_return;
}

Task<void> on(Data::VideoConnCount& m, IpcConnection& c) {
    if (m.value) co_return;
    const Data answer = Data::VideoConnCount{connection::video_conn_count()};
    co_await reply(c, answer);
}

Task<void> on(Data::WaylandScreencastRestoreToken& m, IpcConnection& c) {
    if (m.value == "get") {
        std::string value = common::local_option_or_punch_default(m.key);
        const Data answer = Data::WaylandScreencastRestoreToken{std::move(m.key), std::move(value)};
        co_await reply(c, answer);
    } else if (m.value == "clear") {
        config::store_local_option(m.key, "");
        const Data answer = Data::WaylandScreencastRestoreToken{std::move(m.key), ""};
        co_await reply(c, answer);
    }
}

Task<void> on(Data::HwCodecConfig& m, IpcConnection& c) {
    if (m.value) {
        set_hwcodec_config(*m.value);
        co_return;
    }
    const Data answer = Data::HwCodecConfig{hwcodec_config_json()};
    co_await reply(c, answer);
}

Task<void> on(Data::RemoveTrustedDevices& m, IpcConnection&) {
    config::remove_trusted_devices(m.value);
    co_return;
}

Task<void> on(Data::ClearTrustedDevices&, IpcConnection&) {
    config::store_trusted_devices({});
    co_return;
}

Task<void> on(Data::SocksWs& m, IpcConnection& c) {
    if (m.value) co_return;
    const Data answer = Data::SocksWs{std::pair{config::socks_proxy(), config::option_value("allow-websocket")}};
    co_await reply(c, answer);
}

Task<void> on(Data::ControlPermissionsRemoteModify&, IpcConnection& c) {
    const Data answer = Data::ControlPermissionsRemoteModify{connection::remote_modify_permission()};
    co_await reply(c, answer);
}

}  // namespace

Task<void> handle(Data message, IpcConnection& connection) {
    co_await std::visit([&](auto& request) { return on(request, connection); }, message.value);
}

bool start_request_thread(std::string_view request, std::function<void()> body) {
    if (auto started = vex::spawn_detached(std::move(body)); !started) {
        vlog::error(kTarget, "Failed to start a thread for {}: {}", request, started.error().text());
        return false;
    }
    return true;
}

void end_process() {
    // Bounded: a key pair already handed out must reach the file, but a
    // stuck disk must not keep the process alive.
    (void)config::wait_key_pair_stores(std::chrono::seconds(1));
    (void)vlog::flush(std::chrono::seconds(1));
    ::_exit(255);
}

}  // namespace ipc
