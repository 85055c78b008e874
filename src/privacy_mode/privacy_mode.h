// The privacy-mode registry: one active implementation, chosen by an
// implementation key from a table of factories, and the macOS provider that
// hands its on and off requests to the native code.
//
// Lock order: ACTIVE_PRIVACY_MODE before PRIVACY_MODE_FACTORIES. Creating the
// active provider takes UI_OPTIONS_SNAPSHOT and then PRIVACY_MODE_FACTORIES,
// one after the other.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/sync.h"
#include "config/option_maps.h"

namespace privacy_mode {

using ConnId = std::int32_t;

inline constexpr std::string_view DEFAULT_PRIVACY_MODE_IMPL_KEY = "privacy_mode_impl_macos";
inline constexpr std::string_view kImplKeyOption = "privacy-mode-impl-key";

inline constexpr std::string_view kOccupied = "Privacy occupied by another one.";
inline constexpr std::string_view kNotOwner = "Failed to turn off privacy mode that belongs to someone else.";
inline constexpr std::string_view kTurnOnFailed = "Failed to turn on privacy mode";
inline constexpr std::string_view kTurnOffFailed = "Failed to turn off privacy mode";
inline constexpr std::string_view kNoConnection = "Privacy mode needs a connection id other than 0.";

// One privacy-mode implementation. Connection id 0 means nobody.
class PrivacyModeProvider {
public:
    virtual ~PrivacyModeProvider() = default;
    // Whether the implementation works through a helper of its own (0: no).
    virtual std::int32_t uses_helper() const = 0;
    // Gets the implementation ready before its first use.
    virtual vex::Status prepare() = 0;
    virtual void reset() = 0;
    virtual vex::Result<bool> turn_on(ConnId conn_id) = 0;
    virtual vex::Status turn_off(ConnId conn_id, std::int32_t state) = 0;
    virtual ConnId owner_conn_id() const = 0;
    virtual std::string_view impl_key() const = 0;
    virtual vex::Result<bool> check_turn_on(ConnId conn_id) const = 0;
    virtual vex::Status check_turn_off(ConnId conn_id) const = 0;
};

using ProviderPtr = std::unique_ptr<PrivacyModeProvider>;
using Factory = std::function<ProviderPtr(std::string_view key)>;
using FactoryMap = std::map<std::string, Factory, std::less<>>;

// The macOS provider: on and off go to MacSetPrivacyMode.
class MacPrivacyMode final : public PrivacyModeProvider {
public:
    explicit MacPrivacyMode(std::string_view key) : impl_key_(key) {}
    static ProviderPtr create(std::string_view key) { return std::make_unique<MacPrivacyMode>(key); }
    ~MacPrivacyMode() override;
    MacPrivacyMode(const MacPrivacyMode&) = delete;
    MacPrivacyMode& operator=(const MacPrivacyMode&) = delete;

    std::int32_t uses_helper() const override { return 0; }
    vex::Status prepare() override { return {}; }
    void reset() override;
    vex::Result<bool> turn_on(ConnId conn_id) override;
    vex::Status turn_off(ConnId conn_id, std::int32_t state) override;
    ConnId owner_conn_id() const override { return owner_conn_id_; }
    std::string_view impl_key() const override { return impl_key_; }
    vex::Result<bool> check_turn_on(ConnId conn_id) const override;
    vex::Status check_turn_off(ConnId conn_id) const override;

private:
    std::string impl_key_;
    ConnId owner_conn_id_ = 0;
};

// Process-wide state, created on first use and never destroyed (a provider's
// destructor calls into the native code, whose state may be gone at exit).
vex::Mutex<FactoryMap>& PRIVACY_MODE_FACTORIES();
vex::Mutex<ProviderPtr>& ACTIVE_PRIVACY_MODE();

// The initialiser of ACTIVE_PRIVACY_MODE: the provider of the cached
// "privacy-mode-impl-key" when that is the supported key, else of the default.
ProviderPtr create_active();

// turn_off of the active provider, or nothing when there is none.
std::optional<vex::Status> turn_off_active(ConnId conn_id, std::int32_t state);

// Makes the provider registered under `key` the active one; an unknown key,
// or the key of the active provider, changes nothing.
void switch_impl(std::string_view key);

// The value of "privacy-mode-impl-key" in an option map received over IPC.
std::optional<std::string_view> find_privacy_impl_key_option(const config::OptionMap& options);

// Test only: the factory table back to its one entry and a fresh active
// provider (the old one is destroyed first).
void reset_for_tests();

}  // namespace privacy_mode
