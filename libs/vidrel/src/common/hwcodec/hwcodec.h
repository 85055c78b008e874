// The hardware-codec configuration: hardware encoders and decoders that
// another local process reports over IPC as JSON text. The service keeps the
// last one set in memory, stores it in "<product>_hwcodec.toml" and answers
// it back; nothing reads that file back.
//
// It can also start, once per process, a check child: its own executable with
// the single argument "--check-hwcodec-config", polled and killed after its
// time. Nothing in this system gives the argument a meaning; `service` exits
// at once when it sees it.
//
// Lock order: HWCODEC_CONFIG and HWCODEC_CONFIG_SET are never held together
// (a set takes the first, then the second; a get the second, then the first).
// The file is written before either is taken, under no configuration lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sync.h"
#include "json/json.h"

namespace hwcodec {

inline constexpr std::string_view kLogTarget = "vidrel::common::hwcodec";
inline constexpr std::string_view kConfigSuffix = "_hwcodec";
inline constexpr std::string_view kCheckArgument = "--check-hwcodec-config";

enum class CodecFormat : std::uint8_t { H264, H265, VP8, VP9, AV1 };

// FFmpeg's hardware device types, by their names and in their order.
enum class HwDeviceType : std::uint8_t {
    AV_HWDEVICE_TYPE_NONE,
    AV_HWDEVICE_TYPE_VDPAU,
    AV_HWDEVICE_TYPE_CUDA,
    AV_HWDEVICE_TYPE_VAAPI,
    AV_HWDEVICE_TYPE_DXVA2,
    AV_HWDEVICE_TYPE_QSV,
    AV_HWDEVICE_TYPE_VIDEOTOOLBOX,
    AV_HWDEVICE_TYPE_D3D11VA,
    AV_HWDEVICE_TYPE_DRM,
    AV_HWDEVICE_TYPE_OPENCL,
    AV_HWDEVICE_TYPE_MEDIACODEC,
    AV_HWDEVICE_TYPE_VULKAN,
};

std::string_view name(CodecFormat format);
std::string_view name(HwDeviceType device);

struct CodecInfo {
    std::string name;
    // Not part of the JSON form: never written, skipped when given, empty
    // after reading; only the debug form shows it.
    std::optional<std::string> mc_name;
    CodecFormat format = CodecFormat::H264;
    std::int32_t priority = 0;
    HwDeviceType hwdevice = HwDeviceType::AV_HWDEVICE_TYPE_NONE;

    bool operator==(const CodecInfo&) const = default;
};

struct HwCodecConfig {
    std::uint64_t signature = 0;
    std::vector<CodecInfo> ram_encode;
    std::vector<CodecInfo> ram_decode;

    bool operator==(const HwCodecConfig&) const = default;
};

// ------------------------------------------------------------- JSON forms

// The whole text as a configuration: an object (keys in any order, unknown
// keys skipped, a repeated field rejected, missing fields defaulted) or the
// array [signature, ram_encode, ram_decode] with trailing elements optional.
// Every codec needs all four fields (or is [name, format, priority,
// hwdevice]); the enums are their exact names, as a string or {"NAME":null}.
// Any fault rejects the whole text.
json::Result<HwCodecConfig> read_hwcodec_config(std::string_view text);

// No whitespace, fields in declaration order, `mc_name` left out.
std::string to_json(const HwCodecConfig& config);
// The same content laid out with two-space indentation, one member or
// element per line, empty lists as "[]".
std::string to_pretty_json(const HwCodecConfig& config);
// The type name and every field in declaration order, `mc_name` included.
std::string debug_text(const HwCodecConfig& config);

// ------------------------------------------------------------- state

vex::Mutex<std::optional<HwCodecConfig>>& HWCODEC_CONFIG();
vex::Mutex<bool>& HWCODEC_CONFIG_SET();
// True once the check thread has been started in this process.
vex::Mutex<bool>& HWCODEC_CHECK_ONCE();

// Parses, logs, stores and remembers a configuration. A text that is not a
// valid configuration is logged as a warning and changes nothing.
void set_hwcodec_config(std::string text);
// The configuration last set in this process; nothing before the first set.
std::optional<HwCodecConfig> get_hwcodec_config();
bool is_hwcodec_config_set();

// Starts the check thread unless "enable-hwcodec" is "N", a configuration was
// set, or the thread was started before. Returns at once.
void start_hwcodec_check();
// The check itself: start the child, poll it, kill it when its time is up,
// log the outcome. Blocks for as long as that takes.
void run_hwcodec_check_process();

// ------------------------------------------------------------- tests

// What the check uses; tests shorten the times and replace the child.
struct CheckSettings {
    // The program started; the running executable when empty.
    std::filesystem::path executable;
    std::chrono::milliseconds poll_period{1000};
    int polls = 30;
    std::chrono::milliseconds after_kill{30};
    // Starts the detached check thread, or says why it could not. Empty: a
    // real thread with the process's stack rule.
    std::function<vex::Status(std::function<void()>)> start_thread;
};

// Empties the three globals and puts the check settings back to `settings`.
void reset_hwcodec_for_tests(CheckSettings settings = {});

}  // namespace hwcodec
