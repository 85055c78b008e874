/*
 * Reads a client-branding configuration: base64 text of a JSON object, kept in a file next to the
 * executable. load_custom_client_config reads the file, checks that it is UTF-8 and trims Unicode
 * white space. It then hands the text to apply_custom_client_config, which decodes it strictly,
 * parses it and routes its members. "app-name" replaces PRODUCT_NAME, "default-settings" and
 * "override-settings" go through apply_custom_settings into the default or override option maps,
 * and other string members go into CUSTOM_CLIENT_STRINGS. Four fixed key tables decide which map
 * each setting joins.
 */
#include "common/custom_client.h"

#include <sodium.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>

#include "base/log.h"
#include "base/utf8.h"
#include "config/option_maps.h"
#include "config/paths.h"
#include "json/json.h"
#include "sys/executable_path.h"

namespace common {

namespace {

constexpr std::string_view kTarget = kCustomClientLogTarget;

constexpr std::array<std::string_view, 29> kDisplayKeys = {
    "view_only", "show_monitors_toolbar", "collapse_toolbar", "show_remote_cursor",
    "follow_remote_cursor", "follow_remote_window", "zoom-cursor", "show_quality_monitor",
    "disable_audio", "enable-file-copy-paste", "disable_clipboard", "lock_after_session_end",
    "privacy_mode", "touch-mode", "i444", "reverse_mouse_wheel", "swap-left-right-mouse",
    "displays_as_individual_windows", "use_all_my_displays_for_the_remote_session", "view_style",
    "terminal-persistent", "scroll_style", "edge-scroll-edge-thickness", "image_quality",
    "custom_image_quality", "custom-fps", "codec-preference", "sync-init-clipboard", "trackpad-speed",
};

// "touch-mode" is also in the display table, which apply_custom_settings checks first, so this
// entry never receives a value from there.
constexpr std::array<std::string_view, 39> kLocalKeys = {
    "theme", "lang", "enable-confirm-closing-tabs", "enable-open-new-connections-in-tabs",
    "use-texture-render", "allow-d3d-render", "sync-ab-with-recent-sessions", "sync-ab-tags",
    "filter-ab-by-intersection", "remote-menubar-drag-left", "remote-menubar-drag-right",
    "hideAbTagsPanel", "remoteMenubarState", "peer-sorting", "peer-tab-index", "peer-tab-order",
    "peer-tab-visible", "peer-card-ui-type", "current-ab-name", "disable-floating-window",
    "floating-window-size", "floating-window-untouchable", "floating-window-transparency",
    "floating-window-svg", "keep-screen-on", "keep-awake-during-outgoing-sessions",
    "disable-group-panel", "disable-discovery-panel", "pre-elevate-service",
    "allow-remote-cm-modification", "allow-auto-record-outgoing", "video-save-directory",
    "enable-udp-punch", "enable-ipv6-punch", "touch-mode", "show-virtual-mouse",
    "show-virtual-joystick",
    // Whether the user interface's HTTP requests are carried out by the core.
    "ui-http-via-core",
    "allow-ask-for-note",
};

constexpr std::array<std::string_view, 54> kServerKeys = {
    "access-mode", "enable-keyboard", "enable-clipboard", "enable-file-transfer", "enable-camera",
    "enable-terminal", "enable-remote-printer", "enable-audio", "enable-tunnel",
    "enable-remote-restart", "enable-record-session", "enable-block-input",
    "allow-remote-config-modification", "allow-numeric-one-time-password", "enable-lan-discovery",
    "direct-server", "direct-access-port", "whitelist", "allow-auto-disconnect",
    "auto-disconnect-timeout", "allow-only-conn-window-open", "allow-auto-record-incoming",
    "enable-abr", "allow-remove-wallpaper", "allow-always-software-render", "allow-linux-headless",
    "enable-hwcodec", "approve-mode", "verification-method", "temporary-password-length",
    "proxy-url", "proxy-username", "proxy-password", "custom-rendezvous-server", "api-server", "key",
    "allow-websocket", "preset-address-book-name", "preset-address-book-tag",
    "preset-address-book-alias", "preset-address-book-password", "preset-address-book-note",
    "preset-device-username", "preset-device-name", "preset-note", "enable-directx-capture",
    "enable-android-software-encoding-half-scale", "enable-trusted-devices", "relay-server",
    "ice-servers", "disable-udp", "allow-insecure-tls-fallback",
    "keep-awake-during-incoming-sessions", "allow-auto-update",
};

constexpr std::array<std::string_view, 28> kBuiltinKeys = {
    "display-name", "avatar", "preset-device-group-name", "preset-user-name",
    "preset-strategy-name", "remove-preset-password-warning", "hide-security-settings",
    "hide-network-settings", "hide-server-settings", "hide-proxy-settings",
    "hide-remote-printer-settings", "hide-websocket-settings", "hide-username-on-card",
    "hide-help-cards", "default-connect-password", "hide-tray", "one-way-clipboard-redirection",
    "allow-logon-screen-password", "one-way-file-transfer", "allow-https-21114",
    "allow-hostname-as-id", "register-device", "hide-powered-by-me", "main-window-always-on-top",
    "file-transfer-max-files", "disable-change-permanent-password", "disable-change-id",
    "disable-unlock-pin",
};

std::string replace_all(std::string_view text, char from, char to) {
    std::string out(text);
    for (char& c : out)
        if (c == from) c = to;
    return out;
}

// Indexes a table by its dashed spelling and maps that back to the stored spelling: "view_only"
// becomes key "view-only" with value "view_only". Names are looked up as given, so a table entry
// is found only through its dashed form.
KeyMap key_map(std::span<const std::string_view> names) {
    KeyMap map;
    for (auto name : names) map.insert_or_assign(replace_all(name, '_', '-'), std::string(name));
    return map;
}

// Rust-style white space: the Unicode White_Space property.
bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Decodes the scalar starting at `i` of valid UTF-8 text; sets its length.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
    // The leading byte picks the length: below 0x80 one byte, below 0xE0 two, below 0xF0 three,
    // otherwise four. Each continuation byte adds six bits. Example: C2 A0 gives (0x02<<6)|0x20 =
    // 0xA0 with length 2. Callers must pass valid UTF-8, because continuation bytes are read
    // without a size check.
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) { len = 1; return b; }
    if (b < 0xE0) { len = 2; return ((b & 0x1Fu) << 6) | (s[i + 1] & 0x3Fu); }
    if (b < 0xF0) {
        len = 3;
        return ((b & 0x0Fu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu);
    }
    len = 4;
    return ((b & 0x07u) << 18) | ((s[i + 1] & 0x3Fu) << 12) | ((s[i + 2] & 0x3Fu) << 6) |
           (s[i + 3] & 0x3Fu);
}

// The product name becomes one component of /tmp and of the configuration
// and log paths, so only an ordinary file name is taken.
bool ordinary_path_component(std::string_view name) {
    // Rejects "", "." and "..", and any name holding '/' or NUL. Every other character, spaces
    // included, passes.
    return !name.empty() && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

void apply_to(config::OptionMap& map, const std::string& key, std::string_view value) {
    map.insert_or_assign(key, std::string(value));
}

}  // namespace

std::span<const std::string_view> display_setting_keys() { return kDisplayKeys; }
std::span<const std::string_view> local_setting_keys() { return kLocalKeys; }
std::span<const std::string_view> server_setting_keys() { return kServerKeys; }
std::span<const std::string_view> builtin_setting_keys() { return kBuiltinKeys; }

// Builds fresh lookup maps on each call. apply_custom_client_config builds them once and shares
// them between the default pass and the override pass.
SettingKeyMaps setting_key_maps() {
    return {key_map(kDisplayKeys), key_map(kLocalKeys), key_map(kServerKeys), key_map(kBuiltinKeys)};
}

std::string_view trim_unicode_space(std::string_view text) {
    // Front: one scalar at a time.
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t len = 1;
        if (!is_unicode_space(decode_at(text, start, len))) break;
        start += len;
    }
    // A text made only of white space leaves start equal to its size, so the result is empty.
    text.remove_prefix(start);
    // Back: step over continuation bytes to the start of the last scalar.
    while (!text.empty()) {
        // Example: for text ending in E3 80 80 (U+3000), i walks back over the two continuation
        // bytes to E3. The scalar decodes to 0x3000, and all three bytes are dropped.
        std::size_t i = text.size() - 1;
        while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
        std::size_t len = 1;
        if (!is_unicode_space(decode_at(text, i, len))) break;
        text.remove_suffix(text.size() - i);
    }
    return text;
}

bool decode_base64_strict(std::string_view text, std::string& out) {
    // Every four characters yield at most three bytes, and the three spare bytes cover a length
    // that is not a multiple of four. Example: 8 characters get a 9-byte buffer and yield at most
    // 6 bytes.
    out.assign(text.size() / 4 * 3 + 3, '\0');
    std::size_t len = 0;
    const char* end = nullptr;
    // The null ignore set means no character, white space included, is skipped inside the text.
    // When the function returns false, out still has its buffer size, so callers must not use it.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                          text.size(), nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0)
        return false;
    // libsodium stops quietly at the first character it does not take.
    if (end != text.data() + text.size()) return false;
    out.resize(len);
    return true;
}

void load_custom_client_config() {
    // No executable path, a path without a parent, or a missing file returns silently. Only a file
    // that exists but is unreadable, is a directory or is not valid UTF-8 gets logged.
    auto exe = sys::executable_path();
    if (!exe || !exe->has_parent_path()) return;
    // Joined literally; ".." is not resolved.
    const auto path = exe->parent_path() / "../Resources" / "custom_.txt";
    std::error_code ec;
    // With an error code, exists reports false on failure, so a file whose existence cannot be
    // checked counts as absent.
    if (!std::filesystem::exists(path, ec)) return;
    std::ifstream in(path, std::ios::binary);
    std::string text;
    if (in) text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // Checking UTF-8 validity here is what lets trim_unicode_space decode scalars without reading
    // past the end.
    if (!in || in.bad() || std::filesystem::is_directory(path, ec) || !vex::utf8::is_valid(text)) {
        vlog::error(kTarget, "Failed to read custom client config");
        return;
    }
    // Trimming is needed because decode_base64_strict rejects any leftover character, such as a
    // trailing newline.
    apply_custom_client_config(trim_unicode_space(text));
}

void apply_custom_client_config(std::string_view text) {
    std::string decoded;
    // A decode fault rejects the whole text before any global is changed.
    if (!decode_base64_strict(text, decoded)) {
        vlog::error(kTarget, "Failed to decode custom client config");
        return;
    }
    auto doc = json::parse(decoded);
    // Only a JSON object that passes the strict check is taken; any other result is logged and
    // changes nothing.
    if (!doc || !doc->root().is_object() || !doc->root().strict()) {
        vlog::error(kTarget, "Failed to parse custom client config");
        return;
    }
    // A name given twice counts once, with the later value.
    std::map<std::string_view, const json::Value*> members;
    // The keys are views into doc, which lives until this function returns.
    for (const auto& m : doc->root().members()) members.insert_or_assign(m.name, &m.value);

    // app-name is erased whether or not it is taken. So a rejected name, such as "a/b" or a
    // non-string, never reaches CUSTOM_CLIENT_STRINGS.
    if (auto it = members.find("app-name"); it != members.end()) {
        const json::Value& name = *it->second;
        if (name.is_string() && ordinary_path_component(name.string()))
            *config::PRODUCT_NAME().write() = std::string(name.string());
        members.erase(it);
    }
    // Defaults are applied before overrides. Both passes write FIXED_OPTIONS, so for a builtin key
    // set in both, the override value is the one left.
    const SettingKeyMaps keys = setting_key_maps();
    if (auto it = members.find("default-settings"); it != members.end()) {
        apply_custom_settings(*it->second, keys, false);
        members.erase(it);
    }
    if (auto it = members.find("override-settings"); it != members.end()) {
        apply_custom_settings(*it->second, keys, true);
        members.erase(it);
    }
    // Whatever remains after the three reserved names becomes string entries. String members are
    // copied under their own names, and non-string members are dropped.
    auto strings = config::CUSTOM_CLIENT_STRINGS().write();
    for (const auto& [name, value] : members)
        if (value->is_string()) strings->insert_or_assign(std::string(name), std::string(value->string()));
}

void apply_custom_settings(const json::Value& settings, const SettingKeyMaps& keys, bool override) {
    // Lock order: display, local, option, fixed.
    auto display = (override ? config::OVERRIDE_DISPLAY_OPTIONS() : config::DEFAULT_DISPLAY_OPTIONS()).write();
    auto local = (override ? config::OVERRIDE_LOCAL_OPTIONS() : config::DEFAULT_LOCAL_OPTIONS()).write();
    auto options = (override ? config::OVERRIDE_OPTIONS() : config::DEFAULT_OPTIONS()).write();
    auto fixed = config::FIXED_OPTIONS().write();
    // The locks are already held at this point. A non-object value, such as a string or an array,
    // releases them without writing to any map.
    if (!settings.is_object()) return;

    // Ascending byte order of the names; a repeated name keeps its last value.
    std::map<std::string_view, const json::Value*> sorted;
    // Iterating in sorted order makes the write order independent of the order in the JSON text.
    for (const auto& m : settings.members()) sorted.insert_or_assign(m.name, &m.value);

    for (const auto& [name, value] : sorted) {
        // Non-string values, numbers and booleans included, are skipped rather than converted.
        if (!value->is_string()) continue;
        const std::string_view v = value->string();
        // The first table that knows the name, checked in the order display, local, server,
        // builtin, decides the map. The value is stored under that table's spelling, so
        // "view-only" is stored as "view_only".
        if (auto it = keys.display.find(name); it != keys.display.end()) apply_to(*display, it->second, v);
        else if (auto it = keys.local.find(name); it != keys.local.end()) apply_to(*local, it->second, v);
        else if (auto it = keys.server.find(name); it != keys.server.end()) apply_to(*options, it->second, v);
        else if (auto it = keys.builtin.find(name); it != keys.builtin.end()) apply_to(*fixed, it->second, v);
        else {
            // An unknown name goes into all four maps under both spellings. Example: "foo_bar-baz"
            // gives "foo-bar-baz" and "foo_bar_baz", so two entries are written per map. A name
            // with neither character writes the same key twice.
            const std::string dashed = replace_all(name, '_', '-');
            const std::string underscored = replace_all(dashed, '-', '_');
            for (config::OptionMap* map : {&*display, &*local, &*options, &*fixed}) {
                apply_to(*map, underscored, v);
                apply_to(*map, dashed, v);
            }
        }
    }
}

}  // namespace common
