#include "privacy_mode/privacy_mode.h"

#include "base/log.h"
#include "platform/privacy_mode_mac/privacy_mode_mac.h"
#include "ui_interface/ui_interface.h"

namespace privacy_mode {
namespace {

constexpr std::string_view kTarget = "libnimbrel::privacy_mode";

std::unexpected<vex::Error> error(std::string_view text) {
    return vex::fail(vex::ErrorKind::Other, std::string(text));
}

FactoryMap default_factories() {
    FactoryMap map;
    map.emplace(std::string(DEFAULT_PRIVACY_MODE_IMPL_KEY), &MacPrivacyMode::create);
    return map;
}

}  // namespace

MacPrivacyMode::~MacPrivacyMode() {
    (void)MacSetPrivacyMode(false);
    owner_conn_id_ = 0;
}

void MacPrivacyMode::reset() {
    (void)MacSetPrivacyMode(false);
    owner_conn_id_ = 0;
}

vex::Result<bool> MacPrivacyMode::turn_on(ConnId conn_id) {
    // Id 0 would match the empty owner and answer true with nothing hidden.
    if (conn_id == 0) return error(kNoConnection);
    if (owner_conn_id_ != 0 && conn_id != owner_conn_id_) return error(kOccupied);
    // The owner asks again too: a deferred shutdown may have turned privacy
    // mode off behind its back, and the native call answers at once when on.
    if (!MacSetPrivacyMode(true)) {
        // With a shutdown pending the mode stays on until it runs: the owner
        // keeps it till then, so nobody else is told it is free.
        if (!privacy_mode_mac::engaged()) owner_conn_id_ = 0;
        return error(kTurnOnFailed);
    }
    owner_conn_id_ = conn_id;
    return true;
}

vex::Status MacPrivacyMode::turn_off(ConnId conn_id, std::int32_t /*state*/) {
    if (auto check = check_turn_off(conn_id); !check) return check;
    if (!MacSetPrivacyMode(false)) return error(kTurnOffFailed);
    owner_conn_id_ = 0;
    return {};
}

vex::Result<bool> MacPrivacyMode::check_turn_on(ConnId conn_id) const {
    if (conn_id == 0) return error(kNoConnection);
    // A deferred shutdown may have ended privacy mode behind the owner's back:
    // never answer on while the screens show.
    if (conn_id == owner_conn_id_) return privacy_mode_mac::active();
    if (owner_conn_id_ != 0) return error(kOccupied);
    return false;
}

vex::Status MacPrivacyMode::check_turn_off(ConnId conn_id) const {
    if (conn_id != owner_conn_id_ && conn_id != 0 && owner_conn_id_ != 0) return error(kNotOwner);
    return {};
}

vex::Mutex<FactoryMap>& PRIVACY_MODE_FACTORIES() {
    static auto* factories = new vex::Mutex<FactoryMap>(default_factories());
    return *factories;
}

vex::Mutex<ProviderPtr>& ACTIVE_PRIVACY_MODE() {
    // The one-time initialisation runs create_active before the mutex exists;
    // other first users wait for it.
    static auto* active = new vex::Mutex<ProviderPtr>(create_active());
    return *active;
}

ProviderPtr create_active() {
    const std::string option = ui_interface::cached_option(std::string(kImplKeyOption));
    // The only key this system supports; anything else falls back to it.
    std::string key(DEFAULT_PRIVACY_MODE_IMPL_KEY);
    vlog::debug(kTarget, "Creating the privacy mode provider {} (cached {}: {:?})", key, kImplKeyOption, option);
    auto factories = PRIVACY_MODE_FACTORIES().lock();
    auto it = factories->find(key);
    return it == factories->end() ? nullptr : it->second(key);
}

std::optional<vex::Status> turn_off_active(ConnId conn_id, std::int32_t state) {
    auto active = ACTIVE_PRIVACY_MODE().lock();
    if (!*active) return std::nullopt;
    return (*active)->turn_off(conn_id, state);
}

void switch_impl(std::string_view key) {
    auto active = ACTIVE_PRIVACY_MODE().lock();
    if (*active && (*active)->impl_key() == key) return;
    auto factories = PRIVACY_MODE_FACTORIES().lock();
    auto it = factories->find(key);
    if (it == factories->end()) return;
    ProviderPtr fresh = it->second(key);
    // The old provider goes first, so two never hold the native code at once.
    active->reset();
    *active = std::move(fresh);
}

std::optional<std::string_view> find_privacy_impl_key_option(const config::OptionMap& options) {
    auto it = options.find(std::string(kImplKeyOption));
    if (it == options.end()) return std::nullopt;
    return it->second;
}

void reset_for_tests() {
    auto active = ACTIVE_PRIVACY_MODE().lock();
    active->reset();
    *PRIVACY_MODE_FACTORIES().lock() = default_factories();
    *active = create_active();
}

}  // namespace privacy_mode
