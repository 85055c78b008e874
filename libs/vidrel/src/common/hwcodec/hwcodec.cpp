/*
 * Keeps the hardware-codec configuration. It is read from JSON text, written back as compact,
 * indented or debug text, and held in process-wide statics guarded by mutexes. set_hwcodec_config
 * parses the text, stores an indented copy in the config file, and only then marks the
 * configuration set. Unless disabled by option or already set, start_hwcodec_check starts a thread
 * at most once. That thread spawns the configured or current executable with kCheckArgument, polls
 * it for an exit, kills it when the polls run out, and then reaps it. CHECK_SETTINGS supplies the
 * program, the poll timing and an optional thread starter; reset_hwcodec_for_tests replaces them.
 */
#include "hwcodec/hwcodec.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <source_location>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"
#include "base/thread.h"
#include "config/config_file.h"
#include "config/options.h"
#include "sys/executable_path.h"

// The parent's environment, which posix_spawn passes unchanged to the child.
extern char** environ;

namespace hwcodec {
namespace {

// The index of each name is the enum value: name() and read_name rely on this order matching
// CodecFormat and HwDeviceType.
constexpr std::array<std::string_view, 5> kFormatNames = {"H264", "H265", "VP8", "VP9", "AV1"};
constexpr std::array<std::string_view, 12> kDeviceNames = {
    "AV_HWDEVICE_TYPE_NONE",   "AV_HWDEVICE_TYPE_VDPAU",        "AV_HWDEVICE_TYPE_CUDA",
    "AV_HWDEVICE_TYPE_VAAPI",  "AV_HWDEVICE_TYPE_DXVA2",        "AV_HWDEVICE_TYPE_QSV",
    "AV_HWDEVICE_TYPE_VIDEOTOOLBOX", "AV_HWDEVICE_TYPE_D3D11VA", "AV_HWDEVICE_TYPE_DRM",
    "AV_HWDEVICE_TYPE_OPENCL", "AV_HWDEVICE_TYPE_MEDIACODEC",   "AV_HWDEVICE_TYPE_VULKAN",
};

// The order of the field names matches the switch cases in read_config and read_codec.
constexpr std::array<std::string_view, 3> kConfigFields = {"signature", "ram_encode", "ram_decode"};
constexpr std::array<std::string_view, 4> kCodecFields = {"name", "format", "priority", "hwdevice"};

// ------------------------------------------------------------- reading

// A unit enum: its name as a string, or {"NAME":null}.
template <class E, std::size_t N>
json::Result<E> read_name(const json::Value& v, const std::array<std::string_view, N>& names) {
    // Accepts "H264" or {"H264":null} and returns the index of the matching name cast to E.
    // Anything else, or an unknown name, is rejected.
    std::string_view n;
    if (v.is_string() && v.strict()) {
        n = v.string();
    } else if (v.is_object() && v.size() == 1 && v.members()[0].value.is_null()) {
        n = v.members()[0].name;
    } else {
        return json::reject("enum name expected");
    }
    for (std::size_t i = 0; i < N; ++i)
        if (names[i] == n) return static_cast<E>(i);
    return json::reject("unknown enum name");
}

// Missing::Reject makes all four fields required. mc_name is not among them, so it keeps the value
// CodecInfo starts with.
json::Result<CodecInfo> read_codec(const json::Value& v) {
    CodecInfo c;
    auto status = json::read_plain_record(
        v, kCodecFields, json::Missing::Reject, [&c](std::size_t i, const json::Value& field) -> json::Status {
            switch (i) {
                case 0: return json::read_into(field, c.name, json::read_text);
                case 1: return json::read_into(field, c.format, [](const json::Value& x) { return read_name<CodecFormat>(x, kFormatNames); });
                case 2: return json::read_into(field, c.priority, json::read_int<std::int32_t>);
                default: return json::read_into(field, c.hwdevice, [](const json::Value& x) { return read_name<HwDeviceType>(x, kDeviceNames); });
            }
        });
    if (!status) return std::unexpected(status.error());
    return c;
}

// Missing::Default lets any field be absent; an absent field keeps the value HwCodecConfig starts
// with.
json::Result<HwCodecConfig> read_config(const json::Value& v) {
    HwCodecConfig config;
    auto status = json::read_plain_record(
        v, kConfigFields, json::Missing::Default, [&config](std::size_t i, const json::Value& field) -> json::Status {
            switch (i) {
                case 0: return json::read_into(field, config.signature, json::read_int<std::uint64_t>);
                case 1: return json::read_into(field, config.ram_encode, [](const json::Value& l) { return json::read_list(l, read_codec); });
                default: return json::read_into(field, config.ram_decode, [](const json::Value& l) { return json::read_list(l, read_codec); });
            }
        });
    if (!status) return std::unexpected(status.error());
    return config;
}

// ------------------------------------------------------------- writing

std::string json_string(std::string_view text) {
    // The text as a quoted and escaped JSON string, for use inside the hand-built pretty form.
    std::string out;
    json::Writer(out).string(text);
    return out;
}

void write_codec(json::Writer& w, const CodecInfo& c) {
    w.begin_object();
    w.key("name").string(c.name);
    w.key("format").string(name(c.format));
    w.key("priority").integer(c.priority);
    w.key("hwdevice").string(name(c.hwdevice));
    w.end_object();
}

void write_codecs(json::Writer& w, const std::vector<CodecInfo>& list) {
    w.begin_array();
    for (const auto& c : list) write_codec(w, c);
    w.end_array();
}

// Written for a list nested two spaces deep in the outer object. An empty list stays "[]" on the
// same line, and the last element has no trailing comma.
void pretty_codecs(std::string& out, const std::vector<CodecInfo>& list) {
    if (list.empty()) {
        out += "[]";
        return;
    }
    out += "[\n";
    for (std::size_t i = 0; i < list.size(); ++i) {
        const CodecInfo& c = list[i];
        out += "    {\n";
        out += fmt::format("      \"name\": {},\n", json_string(c.name));
        out += fmt::format("      \"format\": \"{}\",\n", name(c.format));
        out += fmt::format("      \"priority\": {},\n", c.priority);
        out += fmt::format("      \"hwdevice\": \"{}\"\n", name(c.hwdevice));
        out += i + 1 < list.size() ? "    },\n" : "    }\n";
    }
    out += "  ]";
}

// Unlike the JSON forms, it includes mc_name, shown as Some(...) or None.
std::string debug_codecs(const std::vector<CodecInfo>& list) {
    std::string out = "[";
    for (std::size_t i = 0; i < list.size(); ++i) {
        const CodecInfo& c = list[i];
        if (i) out += ", ";
        out += fmt::format("CodecInfo {{ name: {}, mc_name: {}, format: {}, priority: {}, hwdevice: {} }}",
                           config::debug_quoted(c.name),
                           c.mc_name ? "Some(" + config::debug_quoted(*c.mc_name) + ")" : std::string("None"),
                           name(c.format), c.priority, name(c.hwdevice));
    }
    return out + "]";
}

// ------------------------------------------------------------- the stored record

struct HwCodecFile {
    std::string config;
};

}  // namespace
}  // namespace hwcodec

template <>
struct config::TomlRecord<hwcodec::HwCodecFile> {
    static vex::Result<hwcodec::HwCodecFile> from_toml(const toml::table& doc) {
        // A file without a "config" key reads as an empty configuration text.
        return hwcodec::HwCodecFile{toml_read::string(doc, "config").value_or("")};
    }
    static vex::Result<TomlTable> to_toml(const hwcodec::HwCodecFile& file) {
        TomlTable t;
        t.add("config", file.config);
        return t;
    }
};

namespace hwcodec {
namespace {

// ------------------------------------------------------------- the check child

vex::Mutex<CheckSettings>& CHECK_SETTINGS() {
    // A function-local static, so it is built on first use, whatever the order in which statics
    // are initialised.
    static vex::Mutex<CheckSettings> settings;
    return settings;
}

// "exit status: 3", "signal: 9 (SIGKILL)".
std::string exit_status_text(int status) {
    if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        // sigabbrev_np gives the name without the "SIG" prefix, which is added here, and it can
        // return null; the plain number is then used.
        const char* abbrev = ::sigabbrev_np(sig);
        std::string text = abbrev ? fmt::format("signal: {} (SIG{})", sig, abbrev) : fmt::format("signal: {}", sig);
        if (WCOREDUMP(status)) text += " (core dumped)";
        return text;
    }
    return fmt::format("wait status: {}", status);
}

// The child's exit status once it has ended, nothing while it runs.
vex::Result<std::optional<int>> try_wait(pid_t pid) {
    int status = 0;
    pid_t r;
    // WNOHANG returns 0 while the child still runs. EINTR retries instead of being reported.
    do r = ::waitpid(pid, &status, WNOHANG);
    while (r < 0 && errno == EINTR);
    if (r < 0) return vex::fail_errno(errno);
    if (r == 0) return std::optional<int>{};
    return std::optional<int>(status);
}

vex::Result<int> wait_blocking(pid_t pid) {
    int status = 0;
    pid_t r;
    do r = ::waitpid(pid, &status, 0);
    while (r < 0 && errno == EINTR);
    if (r < 0) return vex::fail_errno(errno);
    return status;
}

// The program with one argument, sharing our standard streams (every other
// descriptor of ours is close-on-exec).
std::optional<pid_t> spawn_check_child(const std::filesystem::path& program) {
    std::string path = program.string();
    std::string arg(kCheckArgument);
    // posix_spawn needs mutable char pointers; path and arg outlive the call.
    char* argv[] = {path.data(), arg.data(), nullptr};
    pid_t pid = 0;
    // posix_spawn returns its error number instead of setting errno, and any failure here just
    // gives nullopt.
    if (::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) != 0) return std::nullopt;
    return pid;
}

// SIGKILL; a failure is logged at debug level with the place of the call.
void kill_check_child(pid_t pid, const std::source_location& call = std::source_location::current()) {
    // The default argument captures the caller's source location, so the debug log names the
    // caller rather than this function.
    if (::kill(pid, SIGKILL) == 0) return;
    const auto error = vex::Error::from_errno(errno);
    vlog::debug(kLogTarget, "{}, {}", error.text(), vlog::source_position(kLogTarget, call));
}

}  // namespace

// Indexes the name table by the enum value; the value must be below the table's size.
std::string_view name(CodecFormat format) { return kFormatNames[static_cast<std::size_t>(format)]; }
std::string_view name(HwDeviceType device) { return kDeviceNames[static_cast<std::size_t>(device)]; }

json::Result<HwCodecConfig> read_hwcodec_config(std::string_view text) {
    auto doc = json::parse(text);
    if (!doc) return std::unexpected(doc.error());
    return read_config(doc->root());
}

std::string to_json(const HwCodecConfig& config) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("signature").integer(config.signature);
    w.key("ram_encode");
    write_codecs(w, config.ram_encode);
    w.key("ram_decode");
    write_codecs(w, config.ram_decode);
    w.end_object();
    return out;
}

std::string to_pretty_json(const HwCodecConfig& config) {
    std::string out = fmt::format("{{\n  \"signature\": {},\n  \"ram_encode\": ", config.signature);
    pretty_codecs(out, config.ram_encode);
    out += ",\n  \"ram_decode\": ";
    pretty_codecs(out, config.ram_decode);
    out += "\n}";
    return out;
}

std::string debug_text(const HwCodecConfig& config) {
    return fmt::format("HwCodecConfig {{ signature: {}, ram_encode: {}, ram_decode: {} }}", config.signature,
                       debug_codecs(config.ram_encode), debug_codecs(config.ram_decode));
}

// Kept apart from the set flag, which callers check first.
vex::Mutex<std::optional<HwCodecConfig>>& HWCODEC_CONFIG() {
    static vex::Mutex<std::optional<HwCodecConfig>> config;
    return config;
}

vex::Mutex<bool>& HWCODEC_CONFIG_SET() {
    static vex::Mutex<bool> set(false);
    return set;
}

vex::Mutex<bool>& HWCODEC_CHECK_ONCE() {
    static vex::Mutex<bool> started(false);
    return started;
}

// Updates the file, then the memory, then the flag, so the flag is set only after a valid
// configuration is in memory.
void set_hwcodec_config(std::string text) {
    auto parsed = read_hwcodec_config(text);
    if (!parsed) {
        // Replacing a good configuration with an empty one would lose it and
        // suppress the next check; keep what we have.
        vlog::warn(kLogTarget, "Invalid hwcodec config ignored: {}", parsed.error().reason);
        return;
    }
    HwCodecConfig config = std::move(*parsed);
    vlog::info(kLogTarget, "set hwcodec config");
    if (vlog::enabled(vlog::Level::Debug, kLogTarget)) vlog::debug(kLogTarget, "{}", debug_text(config));
    // The store logs its own failure; memory is updated either way.
    config::write_config_file(HwCodecFile{to_pretty_json(config)}, kConfigSuffix);
    *HWCODEC_CONFIG().lock() = std::move(config);
    *HWCODEC_CONFIG_SET().lock() = true;
}

// Returns a copy taken under the lock, so the caller holds no lock.
std::optional<HwCodecConfig> get_hwcodec_config() {
    if (!is_hwcodec_config_set()) return std::nullopt;
    return *HWCODEC_CONFIG().lock();
}

bool is_hwcodec_config_set() { return *HWCODEC_CONFIG_SET().lock(); }

void start_hwcodec_check() {
    if (config::option_value("enable-hwcodec") == "N") return;
    if (is_hwcodec_config_set()) return;
    // The guard stays held until return, so two concurrent callers cannot both start the thread.
    auto started = HWCODEC_CHECK_ONCE().lock();
    if (*started) return;
    // The starter is copied under the settings lock, and that lock is released before the starter
    // runs.
    auto start_thread = CHECK_SETTINGS().lock()->start_thread;
    const auto thread = start_thread ? start_thread(run_hwcodec_check_process)
                                     : vex::spawn_detached(run_hwcodec_check_process);
    if (!thread) {
        // Not started: a later request may try again.
        vlog::error(kLogTarget, "Failed to start hwcodec check thread: {}", thread.error().text());
        return;
    }
    *started = true;
}

void run_hwcodec_check_process() {
    // A copy of the settings, so the lock is not held during the minutes-scale polling.
    const CheckSettings settings = *CHECK_SETTINGS().lock();
    std::filesystem::path program = settings.executable;
    if (program.empty()) {
        auto exe = sys::executable_path();
        if (!exe) return;
        program = std::move(*exe);
    }
    if (!program.has_filename()) return;
    auto child = spawn_check_child(program);
    if (!child) return;
    const pid_t pid = *child;

    std::optional<int> exited;
    // Polls up to settings.polls times, each after sleeping poll_period. For example, 5 polls of
    // 200 ms allow about 1 s before the kill.
    for (int i = 0; i < settings.polls && !exited; ++i) {
        std::this_thread::sleep_for(settings.poll_period);  // resumes after a signal
        // A failed wait is treated like a child still running.
        if (auto r = try_wait(pid); r && *r) exited = **r;
    }
    if (!exited) kill_check_child(pid);
    // Gives the killed child time to end before the non-blocking wait below.
    std::this_thread::sleep_for(settings.after_kill);

    if (exited) {
        vlog::info(kLogTarget, "Check hwcodec config, exit with: {}", exit_status_text(*exited));
        return;
    }
    // Reaping the killed child here keeps it from staying a zombie; when it is not ready yet, a
    // blocking wait follows.
    auto again = try_wait(pid);
    if (!again) {
        vlog::error(kLogTarget, "Check hwcodec config, error attempting to wait: {}", again.error().text());
    } else if (*again) {
        vlog::info(kLogTarget, "Check hwcodec config, exit with: {}", exit_status_text(**again));
    } else {
        vlog::info(kLogTarget, "Check hwcodec config, status not ready yet, let's really wait");
        auto waited = wait_blocking(pid);
        vlog::info(kLogTarget, "Check hwcodec config, wait result: {}",
                   waited ? "Ok(" + exit_status_text(*waited) + ")" : "Err(" + waited.error().text() + ")");
    }
}

// Clears the configuration, the set flag and the once flag, so start_hwcodec_check can run again
// with the new settings.
void reset_hwcodec_for_tests(CheckSettings settings) {
    *HWCODEC_CONFIG().lock() = std::nullopt;
    *HWCODEC_CONFIG_SET().lock() = false;
    *HWCODEC_CHECK_ONCE().lock() = false;
    *CHECK_SETTINGS().lock() = std::move(settings);
}

}  // namespace hwcodec
