// `Data`: every message that crosses a local IPC socket, one JSON text per
// frame in the form {"t": variant, "c": payload}.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "config/records.h"
#include "ipc/data_nested.h"

namespace ipc {

using OptionMap = std::map<std::string, std::string>;

// Payloads are declared outside their enum so that they are complete, member
// defaults included, before the enum's variant is formed; the enum names
// them (`Data::Login`).
namespace data_v {
// Travels as an object keyed by these member names, written in this order.
struct Login {
    std::int32_t id = 0;
    bool is_file_transfer = false;
    bool is_view_camera = false;
    bool is_terminal = false;
    std::string peer_id;
    std::string name;
    std::string avatar;
    bool authorized = false;
    std::string port_forward;
    bool keyboard = false;
    bool clipboard = false;
    bool audio = false;
    bool file = false;
    bool file_transfer_enabled = false;
    bool restart = false;
    bool recording = false;
    bool block_input = false;
    bool from_switch = false;
    // Defaulted equality compares every member in turn; the same holds for each payload below.
    bool operator==(const Login&) const = default;
};
// Has the Struct form even with one member, so it is written as {"text": ...} and not as a bare
// string.
struct ChatMessage {
    std::string text;
    bool operator==(const ChatMessage&) const = default;
};
// An object with the keys "name" and "enabled".
struct SwitchPermission {
    std::string name;
    bool enabled = false;
    bool operator==(const SwitchPermission&) const = default;
};
// A Newtype over an optional: the content may be absent or null, and both read as an empty value.
struct SystemInfo { std::optional<std::string> value; bool operator==(const SystemInfo&) const = default; };
// Written as the bare integer. Content is required because the member is not optional.
struct ClickTime { std::int64_t value = 0; bool operator==(const ClickTime&) const = default; };
struct MouseMoveTime { std::int64_t value = 0; bool operator==(const MouseMoveTime&) const = default; };
// A Unit payload: no members and no content.
struct Authorize { bool operator==(const Authorize&) const = default; };
struct Close { bool operator==(const Close&) const = default; };
// Absent or null content reads as no value.
struct UserSid { std::optional<std::uint32_t> value; bool operator==(const UserSid&) const = default; };
// Latency in ms and whether the server is reachable.
struct OnlineStatus {
    // Written as [latency, reachable] or null, for example [35,true].
    std::optional<std::pair<std::int64_t, bool>> value;
    bool operator==(const OnlineStatus&) const = default;
};
// A configuration value by name; `value` empty in a query.
struct Config {
    std::string name;
    std::optional<std::string> value;
    bool operator==(const Config&) const = default;
};
// A JSON object of strings, or null when empty. Keys come out sorted because std::map iterates in
// key order.
struct Options { std::optional<OptionMap> value; bool operator==(const Options&) const = default; };
struct NatType { std::optional<std::int32_t> value; bool operator==(const NatType&) const = default; };
struct ConfirmedKey {
    std::optional<std::pair<Bytes, Bytes>> value;
    bool operator==(const ConfirmedKey&) const = default;
};
// Content is required, and the bytes use the writer's bytes form.
struct RawMessage { Bytes value; bool operator==(const RawMessage&) const = default; };
struct Socks {
    std::optional<config::Socks5Server> value;
    bool operator==(const Socks&) const = default;
};
// The content is a nested FS envelope of its own.
struct FS { ipc::FS value; bool operator==(const FS&) const = default; };
struct Test { bool operator==(const Test&) const = default; };
struct SyncConfig {
    // A two-element array of the two config records, or null.
    std::optional<std::pair<config::Config, config::Config2>> value;
    bool operator==(const SyncConfig&) const = default;
};
struct ClipboardFileEnabled { bool value = false; bool operator==(const ClipboardFileEnabled&) const = default; };
// A three-element array: number, then a nested PrivacyModeState envelope, then text.
struct PrivacyModeState {
    std::int32_t number = 0;
    ipc::PrivacyModeState state;
    std::string text;
    bool operator==(const PrivacyModeState&) const = default;
};
struct TestRendezvousServer { bool operator==(const TestRendezvousServer&) const = default; };
// Keyboard, KeyboardResponse, Mouse and Control each carry a nested envelope as their content.
struct Keyboard { DataKeyboard value; bool operator==(const Keyboard&) const = default; };
struct KeyboardResponse { DataKeyboardResponse value; bool operator==(const KeyboardResponse&) const = default; };
struct Mouse { DataMouse value; bool operator==(const Mouse&) const = default; };
struct Control { DataControl value; bool operator==(const Control&) const = default; };
struct Theme { std::string value; bool operator==(const Theme&) const = default; };
struct Language { std::string value; bool operator==(const Language&) const = default; };
struct Empty { bool operator==(const Empty&) const = default; };
struct Disconnected { bool operator==(const Disconnected&) const = default; };
struct DataPortableService {
    ipc::DataPortableService value;
    bool operator==(const DataPortableService&) const = default;
};
struct SwitchSidesRequest { std::string value; bool operator==(const SwitchSidesRequest&) const = default; };
struct SwitchSidesBack { bool operator==(const SwitchSidesBack&) const = default; };
struct UrlLink { std::string value; bool operator==(const UrlLink&) const = default; };
struct VoiceCallIncoming { bool operator==(const VoiceCallIncoming&) const = default; };
struct StartVoiceCall { bool operator==(const StartVoiceCall&) const = default; };
struct VoiceCallResponse { bool value = false; bool operator==(const VoiceCallResponse&) const = default; };
struct CloseVoiceCall { std::string value; bool operator==(const CloseVoiceCall&) const = default; };
// Written as the two-element array [first, second].
struct FileTransferLog {
    std::string first;
    std::string second;
    bool operator==(const FileTransferLog&) const = default;
};
struct CmErr { std::string value; bool operator==(const CmErr&) const = default; };
// An object of five named fields; result is written with the writer's result form.
struct ReadJobInitResult {
    std::int32_t id = 0;
    std::int32_t file_num = 0;
    bool include_hidden = false;
    std::int32_t conn_id = 0;
    FileResult result;
    bool operator==(const ReadJobInitResult&) const = default;
};
// `data` never travels in JSON: it is not written and reads back empty.
struct FileBlockFromCM {
    std::int32_t id = 0;
    std::int32_t file_num = 0;
    Bytes data;
    bool compressed = false;
    std::int32_t conn_id = 0;
    // Equality includes data, so a block with non-empty data never equals its own JSON round trip,
    // which reads data back empty.
    bool operator==(const FileBlockFromCM&) const = default;
};
struct FileReadDone {
    std::int32_t id = 0;
    std::int32_t file_num = 0;
    std::int32_t conn_id = 0;
    bool operator==(const FileReadDone&) const = default;
};
struct FileReadError {
    std::int32_t id = 0;
    std::int32_t file_num = 0;
    std::string err;
    std::int32_t conn_id = 0;
    bool operator==(const FileReadError&) const = default;
};
// Both unsigned 64-bit members travel as JSON integers read at their own width.
struct FileDigestFromCM {
    std::int32_t id = 0;
    std::int32_t file_num = 0;
    std::uint64_t last_modified = 0;
    std::uint64_t file_size = 0;
    bool is_resume = false;
    std::int32_t conn_id = 0;
    bool operator==(const FileDigestFromCM&) const = default;
};
struct AllFilesResult {
    std::int32_t id = 0;
    std::int32_t conn_id = 0;
    std::string path;
    FileResult result;
    bool operator==(const AllFilesResult&) const = default;
};
struct CheckHwcodec { bool operator==(const CheckHwcodec&) const = default; };
// Absent or null content means no count.
struct VideoConnCount { std::optional<std::uint64_t> value; bool operator==(const VideoConnCount&) const = default; };
// Written as [key, value].
struct WaylandScreencastRestoreToken {
    std::string key;
    std::string value;
    bool operator==(const WaylandScreencastRestoreToken&) const = default;
};
// The hardware-codec configuration as a JSON text of its own.
struct HwCodecConfig { std::optional<std::string> value; bool operator==(const HwCodecConfig&) const = default; };
// Each element is read as a byte buffer, which may also arrive as a JSON string; writing always
// uses the bytes form.
struct RemoveTrustedDevices { std::vector<Bytes> value; bool operator==(const RemoveTrustedDevices&) const = default; };
struct ClearTrustedDevices { bool operator==(const ClearTrustedDevices&) const = default; };
// A pair of strings as a two-element array, or null.
struct InstallOption {
    std::optional<std::pair<std::string, std::string>> value;
    bool operator==(const InstallOption&) const = default;
};
// Required content, unlike VideoConnCount, because the member is not optional.
struct ControllingSessionCount { std::uint64_t value = 0; bool operator==(const ControllingSessionCount&) const = default; };
// The proxy settings and the value of the option "allow-websocket".
struct SocksWs {
    // Written as [proxy or null, option value], or null for the whole pair. The inner optional
    // writes its own null.
    std::optional<std::pair<std::optional<config::Socks5Server>, std::string>> value;
    bool operator==(const SocksWs&) const = default;
};
// Written as [text, event], where event is a nested CustomEvent envelope.
struct Whiteboard {
    std::string text;
    CustomEvent event;
    bool operator==(const Whiteboard&) const = default;
};
struct ControlPermissionsRemoteModify {
    // Content may be absent, null, true or false; the first two read as an empty value.
    std::optional<bool> value;
    bool operator==(const ControlPermissionsRemoteModify&) const = default;
};
}  // namespace data_v

// Holds exactly one payload in value. It is a TaggedEnum, so the generic enum path reads and
// writes it like the nested enums.
struct Data {
    using Login = data_v::Login;
    using ChatMessage = data_v::ChatMessage;
    using SwitchPermission = data_v::SwitchPermission;
    using SystemInfo = data_v::SystemInfo;
    using ClickTime = data_v::ClickTime;
    using MouseMoveTime = data_v::MouseMoveTime;
    using Authorize = data_v::Authorize;
    using Close = data_v::Close;
    using UserSid = data_v::UserSid;
    using OnlineStatus = data_v::OnlineStatus;
    using Config = data_v::Config;
    using Options = data_v::Options;
    using NatType = data_v::NatType;
    using ConfirmedKey = data_v::ConfirmedKey;
    using RawMessage = data_v::RawMessage;
    using Socks = data_v::Socks;
    using FS = data_v::FS;
    using Test = data_v::Test;
    using SyncConfig = data_v::SyncConfig;
    using ClipboardFileEnabled = data_v::ClipboardFileEnabled;
    using PrivacyModeState = data_v::PrivacyModeState;
    using TestRendezvousServer = data_v::TestRendezvousServer;
    using Keyboard = data_v::Keyboard;
    using KeyboardResponse = data_v::KeyboardResponse;
    using Mouse = data_v::Mouse;
    using Control = data_v::Control;
    using Theme = data_v::Theme;
    using Language = data_v::Language;
    using Empty = data_v::Empty;
    using Disconnected = data_v::Disconnected;
    using DataPortableService = data_v::DataPortableService;
    using SwitchSidesRequest = data_v::SwitchSidesRequest;
    using SwitchSidesBack = data_v::SwitchSidesBack;
    using UrlLink = data_v::UrlLink;
    using VoiceCallIncoming = data_v::VoiceCallIncoming;
    using StartVoiceCall = data_v::StartVoiceCall;
    using VoiceCallResponse = data_v::VoiceCallResponse;
    using CloseVoiceCall = data_v::CloseVoiceCall;
    using FileTransferLog = data_v::FileTransferLog;
    using CmErr = data_v::CmErr;
    using ReadJobInitResult = data_v::ReadJobInitResult;
    using FileBlockFromCM = data_v::FileBlockFromCM;
    using FileReadDone = data_v::FileReadDone;
    using FileReadError = data_v::FileReadError;
    using FileDigestFromCM = data_v::FileDigestFromCM;
    using AllFilesResult = data_v::AllFilesResult;
    using CheckHwcodec = data_v::CheckHwcodec;
    using VideoConnCount = data_v::VideoConnCount;
    using WaylandScreencastRestoreToken = data_v::WaylandScreencastRestoreToken;
    using HwCodecConfig = data_v::HwCodecConfig;
    using RemoveTrustedDevices = data_v::RemoveTrustedDevices;
    using ClearTrustedDevices = data_v::ClearTrustedDevices;
    using InstallOption = data_v::InstallOption;
    using ControllingSessionCount = data_v::ControllingSessionCount;
    using SocksWs = data_v::SocksWs;
    using Whiteboard = data_v::Whiteboard;
    using ControlPermissionsRemoteModify = data_v::ControlPermissionsRemoteModify;

    using Value = std::variant<
        Login, ChatMessage, SwitchPermission, SystemInfo, ClickTime, MouseMoveTime, Authorize, Close,
        UserSid, OnlineStatus, Config, Options, NatType, ConfirmedKey, RawMessage, Socks, FS, Test,
        SyncConfig, ClipboardFileEnabled, PrivacyModeState, TestRendezvousServer, Keyboard,
        KeyboardResponse, Mouse, Control, Theme, Language, Empty, Disconnected, DataPortableService,
        SwitchSidesRequest, SwitchSidesBack, UrlLink, VoiceCallIncoming, StartVoiceCall,
        VoiceCallResponse, CloseVoiceCall, FileTransferLog, CmErr, ReadJobInitResult, FileBlockFromCM,
        FileReadDone, FileReadError, FileDigestFromCM, AllFilesResult, CheckHwcodec, VideoConnCount,
        WaylandScreencastRestoreToken, HwCodecConfig, RemoveTrustedDevices, ClearTrustedDevices,
        InstallOption, ControllingSessionCount, SocksWs, Whiteboard, ControlPermissionsRemoteModify>;
    // Must equal the number of alternatives in Value, and a static_assert in the reader checks it.
    static constexpr std::size_t VARIANT_COUNT = 57;

    // Alternative order is the variant index used when reading. Index 0 is what the default
    // constructor builds.
    Value value;

    // A `Login` with default fields.
    Data();
    // Accepts any payload that Value can be built from, for example Data d = Data::Close{}. Data
    // itself is excluded so that copies and moves use the implicit special members rather than
    // this template.
    template <class T>
        requires std::is_constructible_v<Value, T&&> && (!std::is_same_v<std::remove_cvref_t<T>, Data>)
    Data(T&& v) : value(std::forward<T>(v)) {}

    // True when the held alternative is exactly T.
    template <class T>
    bool is() const { return std::holds_alternative<T>(value); }
    // Returns nullptr when another alternative is held.
    template <class T>
    const T* get_if() const { return std::get_if<T>(&value); }
    template <class T>
    T* get_if() { return std::get_if<T>(&value); }

    // The variant's name, e.g. "Close".
    std::string_view name() const;

    // Compact JSON text of the message; cannot fail.
    std::string to_json() const;
    // Reads one whole frame; any flaw rejects the text.
    static vex::Result<Data> from_json(std::string_view text);

    // Equal only when both hold the same alternative and those payloads compare equal.
    bool operator==(const Data&) const = default;
};

}  // namespace ipc
