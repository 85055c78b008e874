// Field descriptors of every payload of the IPC catalogue: the variant's
// name, its JSON form and its fields in declaration order. Writers and
// readers in data.cpp are driven by these tables.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <utility>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>

#include "ipc/data.h"
#include "ipc/data_nested.h"

namespace ipc::desc {

// How a variant's payload appears under "c".
enum class Form {
    // read_payload ignores any content for these; for example Close is {"t":"Close"}.
    Unit,     // no "c"
    // For example, ClickTime{5} gives "c":5.
    Newtype,  // the one field's own form
    // For example, FileTransferLog{"a","b"} gives "c":["a","b"].
    Tuple,    // an array of the fields in order
    // Fields tagged NotCarried are left out; for example ChatMessage{"hi"} gives
    // "c":{"text":"hi"}.
    Struct,   // an object of named fields, all required
};

// Field codecs that differ from the member type's default form.
struct Default {};
// Consulted only when reading, through read_byte_buffer; writing still follows the member type.
struct Buffer {};      // bytes that also read from a JSON string
struct BufferList {};  // a list of such byte buffers
// The writer omits it and the reader leaves it at its default, because the carried-name table
// excludes it.
struct NotCarried {};  // part of the record, never in its JSON form

// One described member: its JSON key, a pointer to it, and its codec tag. The aliases let the
// generic code recover the class, the member type and the codec from the Field type alone.
template <class C, class M, class Codec>
struct Field {
    // The JSON key in Struct forms. Newtype and Tuple fields use "" because their position, not a
    // key, identifies them.
    std::string_view name;
    // Used both to read the member when writing and to assign it when reading.
    M C::*ptr;
    using Class = C;
    using Member = M;
    using CodecTag = Codec;
};

// Codec comes first so that it can be given alone while C and M are deduced from the pointer, as
// in field<NotCarried>("data", &D::FileBlockFromCM::data).
template <class Codec = Default, class C, class M>
constexpr Field<C, M, Codec> field(std::string_view name, M C::*ptr) {
    return {name, ptr};
}

// Left undefined: each payload type needs an explicit specialization, and any use of Desc with an
// undescribed type fails to compile.
template <class T>
struct Desc;

// Base for payloads without content; its empty tuple makes FIELD_COUNT 0.
struct Unit {
    static constexpr Form form = Form::Unit;
    static constexpr std::tuple<> fields{};
};

// P is a pointer to the single member, passed as a template argument. The optional Codec applies
// to that one field, as BufferList does for RemoveTrustedDevices.
template <auto P, class Codec = Default>
struct Newtype {
    static constexpr Form form = Form::Newtype;
    // The empty name is never written, since a Newtype writes only the value.
    static constexpr auto fields = std::tuple{field<Codec>("", P)};
};

// Every field gets the Default codec, so a Tuple form can neither skip a member nor read it as a
// Buffer. The order of P is the array order.
template <auto... P>
struct Tuple {
    static constexpr Form form = Form::Tuple;
    static constexpr auto fields = std::tuple{field("", P)...};
};

// Holds when Desc<T> supplies both form and name. The Unit, Newtype and Tuple bases give only
// form, so each specialization adds its own name.
template <class T>
concept Described = requires { Desc<T>::form; Desc<T>::name; };

// The optional-payload variants, accepted without "c" as holding nothing.
template <class T>
struct is_optional : std::false_type {};
// Only std::optional specializations count: std::optional<int> does, int does not.
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// True only for Newtype payloads whose single member is a std::optional. SystemInfo and SocksWs
// qualify and ClickTime does not. Config does not either, although its second member is optional,
// because it is a Tuple.
template <class T>
constexpr bool optional_payload() {
    if constexpr (Desc<T>::form == Form::Newtype) {
        using F = std::tuple_element_t<0, std::remove_const_t<decltype(Desc<T>::fields)>>;
        return is_optional<typename F::Member>::value;
    } else {
        return false;
    }
}

// Adjacently tagged enums: a struct whose `value` is a variant of described
// payloads.
template <class E>
struct is_tagged_enum : std::false_type {};
// Each type listed here is read and written as an envelope of its own. A new nested enum needs its
// own line here, or write_value and read_value reach their static_assert.
template <> struct is_tagged_enum<Data> : std::true_type {};
template <> struct is_tagged_enum<DataKeyboard> : std::true_type {};
template <> struct is_tagged_enum<DataKeyboardResponse> : std::true_type {};
template <> struct is_tagged_enum<DataMouse> : std::true_type {};
template <> struct is_tagged_enum<DataControl> : std::true_type {};
template <> struct is_tagged_enum<DataPortableService> : std::true_type {};
template <> struct is_tagged_enum<PrivacyModeState> : std::true_type {};
template <> struct is_tagged_enum<CustomEvent> : std::true_type {};
template <> struct is_tagged_enum<FS> : std::true_type {};

// Constrains the enum readers and writers and selects the enum branch in the value dispatch.
template <class E>
concept TaggedEnum = is_tagged_enum<E>::value;

// ---- Data ----
using D = Data;
// Field order follows Login's declaration. The names are the JSON keys and must match exactly.
template <> struct Desc<D::Login> {
    static constexpr std::string_view name = "Login";
    static constexpr Form form = Form::Struct;
    static constexpr auto fields = std::tuple{
        field("id", &D::Login::id),
        field("is_file_transfer", &D::Login::is_file_transfer),
        field("is_view_camera", &D::Login::is_view_camera),
        field("is_terminal", &D::Login::is_terminal),
        field("peer_id", &D::Login::peer_id),
        field("name", &D::Login::name),
        field("avatar", &D::Login::avatar),
        field("authorized", &D::Login::authorized),
        field("port_forward", &D::Login::port_forward),
        field("keyboard", &D::Login::keyboard),
        field("clipboard", &D::Login::clipboard),
        field("audio", &D::Login::audio),
        field("file", &D::Login::file),
        field("file_transfer_enabled", &D::Login::file_transfer_enabled),
        field("restart", &D::Login::restart),
        field("recording", &D::Login::recording),
        field("block_input", &D::Login::block_input),
        field("from_switch", &D::Login::from_switch),
    };
};
// A Struct with one field, so its content is an object, not a bare string.
template <> struct Desc<D::ChatMessage> {
    static constexpr std::string_view name = "ChatMessage";
    static constexpr Form form = Form::Struct;
    static constexpr auto fields = std::tuple{field("text", &D::ChatMessage::text)};
};
// Two named fields, written in this order.
template <> struct Desc<D::SwitchPermission> {
    static constexpr std::string_view name = "SwitchPermission";
    static constexpr Form form = Form::Struct;
    static constexpr auto fields = std::tuple{
        field("name", &D::SwitchPermission::name),
        field("enabled", &D::SwitchPermission::enabled),
    };
};
// The member is optional, so this payload may arrive without content.
template <> struct Desc<D::SystemInfo> : Newtype<&D::SystemInfo::value> { static constexpr std::string_view name = "SystemInfo"; };
template <> struct Desc<D::ClickTime> : Newtype<&D::ClickTime::value> { static constexpr std::string_view name = "ClickTime"; };
template <> struct Desc<D::MouseMoveTime> : Newtype<&D::MouseMoveTime::value> { static constexpr std::string_view name = "MouseMoveTime"; };
// Authorize, Close and the other Unit payloads carry no fields.
template <> struct Desc<D::Authorize> : Unit { static constexpr std::string_view name = "Authorize"; };
template <> struct Desc<D::Close> : Unit { static constexpr std::string_view name = "Close"; };
template <> struct Desc<D::UserSid> : Newtype<&D::UserSid::value> { static constexpr std::string_view name = "UserSid"; };
template <> struct Desc<D::OnlineStatus> : Newtype<&D::OnlineStatus::value> { static constexpr std::string_view name = "OnlineStatus"; };
// Written as ["name", value], with value null when empty.
template <> struct Desc<D::Config> : Tuple<&D::Config::name, &D::Config::value> { static constexpr std::string_view name = "Config"; };
template <> struct Desc<D::Options> : Newtype<&D::Options::value> { static constexpr std::string_view name = "Options"; };
template <> struct Desc<D::NatType> : Newtype<&D::NatType::value> { static constexpr std::string_view name = "NatType"; };
// Content is [bytes, bytes] or null.
template <> struct Desc<D::ConfirmedKey> : Newtype<&D::ConfirmedKey::value> { static constexpr std::string_view name = "ConfirmedKey"; };
// The member is not optional, so content is required.
template <> struct Desc<D::RawMessage> : Newtype<&D::RawMessage::value> { static constexpr std::string_view name = "RawMessage"; };
template <> struct Desc<D::Socks> : Newtype<&D::Socks::value> { static constexpr std::string_view name = "Socks"; };
// The member is itself a tagged enum, so the content is a nested envelope.
template <> struct Desc<D::FS> : Newtype<&D::FS::value> { static constexpr std::string_view name = "FS"; };
template <> struct Desc<D::Test> : Unit { static constexpr std::string_view name = "Test"; };
// A pair of config records as a two-element array, or null.
template <> struct Desc<D::SyncConfig> : Newtype<&D::SyncConfig::value> { static constexpr std::string_view name = "SyncConfig"; };
template <> struct Desc<D::ClipboardFileEnabled> : Newtype<&D::ClipboardFileEnabled::value> { static constexpr std::string_view name = "ClipboardFileEnabled"; };
// A three-element array whose middle element is a nested PrivacyModeState envelope.
template <> struct Desc<D::PrivacyModeState> : Tuple<&D::PrivacyModeState::number, &D::PrivacyModeState::state, &D::PrivacyModeState::text> { static constexpr std::string_view name = "PrivacyModeState"; };
template <> struct Desc<D::TestRendezvousServer> : Unit { static constexpr std::string_view name = "TestRendezvousServer"; };
template <> struct Desc<D::Keyboard> : Newtype<&D::Keyboard::value> { static constexpr std::string_view name = "Keyboard"; };
template <> struct Desc<D::KeyboardResponse> : Newtype<&D::KeyboardResponse::value> { static constexpr std::string_view name = "KeyboardResponse"; };
template <> struct Desc<D::Mouse> : Newtype<&D::Mouse::value> { static constexpr std::string_view name = "Mouse"; };
template <> struct Desc<D::Control> : Newtype<&D::Control::value> { static constexpr std::string_view name = "Control"; };
// Theme and Language carry a bare string.
template <> struct Desc<D::Theme> : Newtype<&D::Theme::value> { static constexpr std::string_view name = "Theme"; };
template <> struct Desc<D::Language> : Newtype<&D::Language::value> { static constexpr std::string_view name = "Language"; };
template <> struct Desc<D::Empty> : Unit { static constexpr std::string_view name = "Empty"; };
template <> struct Desc<D::Disconnected> : Unit { static constexpr std::string_view name = "Disconnected"; };
template <> struct Desc<D::DataPortableService> : Newtype<&D::DataPortableService::value> { static constexpr std::string_view name = "DataPortableService"; };
template <> struct Desc<D::SwitchSidesRequest> : Newtype<&D::SwitchSidesRequest::value> { static constexpr std::string_view name = "SwitchSidesRequest"; };
template <> struct Desc<D::SwitchSidesBack> : Unit { static constexpr std::string_view name = "SwitchSidesBack"; };
template <> struct Desc<D::UrlLink> : Newtype<&D::UrlLink::value> { static constexpr std::string_view name = "UrlLink"; };
template <> struct Desc<D::VoiceCallIncoming> : Unit { static constexpr std::string_view name = "VoiceCallIncoming"; };
template <> struct Desc<D::StartVoiceCall> : Unit { static constexpr std::string_view name = "StartVoiceCall"; };
template <> struct Desc<D::VoiceCallResponse> : Newtype<&D::VoiceCallResponse::value> { static constexpr std::string_view name = "VoiceCallResponse"; };
template <> struct Desc<D::CloseVoiceCall> : Newtype<&D::CloseVoiceCall::value> { static constexpr std::string_view name = "CloseVoiceCall"; };
// Written as [first, second].
template <> struct Desc<D::FileTransferLog> : Tuple<&D::FileTransferLog::first, &D::FileTransferLog::second> { static constexpr std::string_view name = "FileTransferLog"; };
template <> struct Desc<D::CmErr> : Newtype<&D::CmErr::value> { static constexpr std::string_view name = "CmErr"; };
// The result member is written with w.result and read with json::read_result.
template <> struct Desc<D::ReadJobInitResult> {
    static constexpr std::string_view name = "ReadJobInitResult";
    static constexpr Form form = Form::Struct;
    static constexpr auto fields = std::tuple{
        field("id", &D::ReadJobInitResult::id),
        field("file_num", &D::ReadJobInitResult::file_num),
        field("include_hidden", &D::ReadJobInitResult::include_hidden),
        field("conn_id", &D::ReadJobInitResult::conn_id),
        field("result", &D::ReadJobInitResult::result),
    };
};
// data is NotCarried, so the carried names are id, file_num, compressed and conn_id, at slots 0,
// 1, 3 and 4.
template <> struct Desc<D::FileBlockFromCM> {
    static constexpr std::string_view name = "FileBlockFromCM";
    static constexpr Form form = Form::Struct;
    static constexpr auto fields = std::tuple{
        field("id", &D::FileBlockFromCM::id),
        field("file_num", &D::FileBlockFromCM::file_num),
        field<NotCarried>("data", &D::FileBlockFromCM::data),
        field("compressed", &D::FileBlockFromCM::compressed),
        field("conn_id", &D::FileBlockFromCM::conn_id),
    };
};
// Three integer fields keyed by name.
template <> struct Desc<D::FileReadDone> {
    static constexpr std::string_view name = "FileReadDone";
    static constexpr Form form = Form::Struct;
    static constexpr auto fields = std::tuple{
        field("id", &D::FileReadDone::id),
        field("file_num", &D::FileReadDone::file_num),
        field("conn_id", &D::FileReadDone::conn_id),
    };
};
// err travels as a string between the integer fields.
template <> struct Desc<D::FileReadError> {
    static constexpr std::string_view name = "FileReadError";
    static constexpr Form form = Form::Struct;
    static constexpr auto fields = std::tuple{
        field("id", &D::FileReadError::id),
        field("file_num", &D::FileReadError::file_num),
        field("err", &D::FileReadError::err),
        field("conn_id", &D::FileReadError::conn_id),
    };
};
// last_modified and file_size are std::uint64_t members, read with read_int of that type.
template <> struct Desc<D::FileDigestFromCM> {
    static constexpr std::string_view name = "FileDigestFromCM";
    static constexpr Form form = Form::Struct;
    static constexpr auto fields = std::tuple{
        field("id", &D::FileDigestFromCM::id),
        field("file_num", &D::FileDigestFromCM::file_num),
        field("last_modified", &D::FileDigestFromCM::last_modified),
        field("file_size", &D::FileDigestFromCM::file_size),
        field("is_resume", &D::FileDigestFromCM::is_resume),
        field("conn_id", &D::FileDigestFromCM::conn_id),
    };
};
// result uses the same result form as ReadJobInitResult.
template <> struct Desc<D::AllFilesResult> {
    static constexpr std::string_view name = "AllFilesResult";
    static constexpr Form form = Form::Struct;
    static constexpr auto fields = std::tuple{
        field("id", &D::AllFilesResult::id),
        field("conn_id", &D::AllFilesResult::conn_id),
        field("path", &D::AllFilesResult::path),
        field("result", &D::AllFilesResult::result),
    };
};
template <> struct Desc<D::CheckHwcodec> : Unit { static constexpr std::string_view name = "CheckHwcodec"; };
// The member is optional, so content may be absent.
template <> struct Desc<D::VideoConnCount> : Newtype<&D::VideoConnCount::value> { static constexpr std::string_view name = "VideoConnCount"; };
template <> struct Desc<D::WaylandScreencastRestoreToken> : Tuple<&D::WaylandScreencastRestoreToken::key, &D::WaylandScreencastRestoreToken::value> { static constexpr std::string_view name = "WaylandScreencastRestoreToken"; };
template <> struct Desc<D::HwCodecConfig> : Newtype<&D::HwCodecConfig::value> { static constexpr std::string_view name = "HwCodecConfig"; };
// BufferList acts only on reading, where each element goes through read_byte_buffer.
template <> struct Desc<D::RemoveTrustedDevices> : Newtype<&D::RemoveTrustedDevices::value, BufferList> { static constexpr std::string_view name = "RemoveTrustedDevices"; };
template <> struct Desc<D::ClearTrustedDevices> : Unit { static constexpr std::string_view name = "ClearTrustedDevices"; };
// An optional pair of strings.
template <> struct Desc<D::InstallOption> : Newtype<&D::InstallOption::value> { static constexpr std::string_view name = "InstallOption"; };
// The member is not optional, so absent content is rejected.
template <> struct Desc<D::ControllingSessionCount> : Newtype<&D::ControllingSessionCount::value> { static constexpr std::string_view name = "ControllingSessionCount"; };
// The outer optional allows absent content; the inner optional proxy writes null on its own.
template <> struct Desc<D::SocksWs> : Newtype<&D::SocksWs::value> { static constexpr std::string_view name = "SocksWs"; };
// Written as [text, event], where event is a nested CustomEvent envelope.
template <> struct Desc<D::Whiteboard> : Tuple<&D::Whiteboard::text, &D::Whiteboard::event> { static constexpr std::string_view name = "Whiteboard"; };
// Content may be absent, null, true or false.
template <> struct Desc<D::ControlPermissionsRemoteModify> : Newtype<&D::ControlPermissionsRemoteModify::value> { static constexpr std::string_view name = "ControlPermissionsRemoteModify"; };

// ---- DataKeyboard, DataKeyboardResponse ----
template <> struct Desc<DataKeyboard::Sequence> : Newtype<&DataKeyboard::Sequence::value> { static constexpr std::string_view name = "Sequence"; };
// KeyDown, KeyUp and KeyClick carry their member's form, and read_value chooses the reader from
// the member's type.
template <> struct Desc<DataKeyboard::KeyDown> : Newtype<&DataKeyboard::KeyDown::value> { static constexpr std::string_view name = "KeyDown"; };
template <> struct Desc<DataKeyboard::KeyUp> : Newtype<&DataKeyboard::KeyUp::value> { static constexpr std::string_view name = "KeyUp"; };
template <> struct Desc<DataKeyboard::KeyClick> : Newtype<&DataKeyboard::KeyClick::value> { static constexpr std::string_view name = "KeyClick"; };
template <> struct Desc<DataKeyboard::GetKeyState> : Newtype<&DataKeyboard::GetKeyState::value> { static constexpr std::string_view name = "GetKeyState"; };
// Shares the name "GetKeyState" with the DataKeyboard variant. Each enum has its own table, so the
// two do not clash.
template <> struct Desc<DataKeyboardResponse::GetKeyState> : Newtype<&DataKeyboardResponse::GetKeyState::value> { static constexpr std::string_view name = "GetKeyState"; };

// ---- DataMouse ----
template <> struct Desc<DataMouse::MoveTo> : Tuple<&DataMouse::MoveTo::x, &DataMouse::MoveTo::y> { static constexpr std::string_view name = "MoveTo"; };
// Written as [x, y], the same as MoveTo.
template <> struct Desc<DataMouse::MoveRelative> : Tuple<&DataMouse::MoveRelative::x, &DataMouse::MoveRelative::y> { static constexpr std::string_view name = "MoveRelative"; };
template <> struct Desc<DataMouse::Down> : Newtype<&DataMouse::Down::value> { static constexpr std::string_view name = "Down"; };
template <> struct Desc<DataMouse::Up> : Newtype<&DataMouse::Up::value> { static constexpr std::string_view name = "Up"; };
template <> struct Desc<DataMouse::Click> : Newtype<&DataMouse::Click::value> { static constexpr std::string_view name = "Click"; };
template <> struct Desc<DataMouse::ScrollX> : Newtype<&DataMouse::ScrollX::value> { static constexpr std::string_view name = "ScrollX"; };
template <> struct Desc<DataMouse::ScrollY> : Newtype<&DataMouse::ScrollY::value> { static constexpr std::string_view name = "ScrollY"; };
// Refresh is a Unit and carries no content.
template <> struct Desc<DataMouse::Refresh> : Unit { static constexpr std::string_view name = "Refresh"; };

// ---- DataControl ----
template <> struct Desc<DataControl::Resolution> {
    static constexpr std::string_view name = "Resolution";
    static constexpr Form form = Form::Struct;
    // Four named bounds, written as an object in this order.
    static constexpr auto fields = std::tuple{
        field("minx", &DataControl::Resolution::minx),
        field("maxx", &DataControl::Resolution::maxx),
        field("miny", &DataControl::Resolution::miny),
        field("maxy", &DataControl::Resolution::maxy),
    };
};

// ---- DataPortableService ----
using PS = DataPortableService;
// Ping and Pong carry no content.
template <> struct Desc<PS::Ping> : Unit { static constexpr std::string_view name = "Ping"; };
template <> struct Desc<PS::Pong> : Unit { static constexpr std::string_view name = "Pong"; };
template <> struct Desc<PS::ConnCount> : Newtype<&PS::ConnCount::value> { static constexpr std::string_view name = "ConnCount"; };
// A six-element array in the order data, a, text, b, c, d. Reordering the pointers changes the
// array order.
template <> struct Desc<PS::Mouse> : Tuple<&PS::Mouse::data, &PS::Mouse::a, &PS::Mouse::text, &PS::Mouse::b, &PS::Mouse::c, &PS::Mouse::d> { static constexpr std::string_view name = "Mouse"; };
// Written as [data, a].
template <> struct Desc<PS::Pointer> : Tuple<&PS::Pointer::data, &PS::Pointer::a> { static constexpr std::string_view name = "Pointer"; };
template <> struct Desc<PS::Key> : Newtype<&PS::Key::value> { static constexpr std::string_view name = "Key"; };
template <> struct Desc<PS::RequestStart> : Unit { static constexpr std::string_view name = "RequestStart"; };
template <> struct Desc<PS::WillClose> : Unit { static constexpr std::string_view name = "WillClose"; };
// A Newtype over its single member.
template <> struct Desc<PS::CmShowElevation> : Newtype<&PS::CmShowElevation::value> { static constexpr std::string_view name = "CmShowElevation"; };

// ---- PrivacyModeState, CustomEvent ----
template <> struct Desc<PrivacyModeState::OffSucceeded> : Unit { static constexpr std::string_view name = "OffSucceeded"; };
template <> struct Desc<PrivacyModeState::OffByPeer> : Unit { static constexpr std::string_view name = "OffByPeer"; };
template <> struct Desc<PrivacyModeState::OffUnknown> : Unit { static constexpr std::string_view name = "OffUnknown"; };
template <> struct Desc<CustomEvent::Cursor> : Newtype<&CustomEvent::Cursor::value> { static constexpr std::string_view name = "Cursor"; };
// Clear and Exit carry no content.
template <> struct Desc<CustomEvent::Clear> : Unit { static constexpr std::string_view name = "Clear"; };
template <> struct Desc<CustomEvent::Exit> : Unit { static constexpr std::string_view name = "Exit"; };

// ---- FS ----
template <> struct Desc<FS::ReadEmptyDirs> {
    static constexpr std::string_view name = "ReadEmptyDirs";
    static constexpr Form form = Form::Struct;
    // Keyed by "dir" and "include_hidden".
    static constexpr auto fields = std::tuple{
        field("dir", &FS::ReadEmptyDirs::dir), field("include_hidden", &FS::ReadEmptyDirs::include_hidden)};
};
// The same two keys as ReadEmptyDirs.
template <> struct Desc<FS::ReadDir> {
    static constexpr std::string_view name = "ReadDir";
    static constexpr Form form = Form::Struct;
    static constexpr auto fields = std::tuple{
        field("dir", &FS::ReadDir::dir), field("include_hidden", &FS::ReadDir::include_hidden)};
};
// path, id and recursive travel by name.
template <> struct Desc<FS::RemoveDir> {
    static constexpr std::string_view name = "RemoveDir";
    static constexpr Form form = Form::Struct;
    static constexpr auto fields = std::tuple{
        field("path", &FS::RemoveDir::path), field("id", &FS::RemoveDir::id),
        field("recursive", &FS::RemoveDir::recursive)};
};
template <> struct Desc<FS::RemoveFile> {
    static constexpr std::string_view name = "RemoveFile";
    static constexpr Form form = Form::Struct;
    static constexpr auto fields = std::tuple{
        field("path", &FS::RemoveFile::path), field("id", &FS::RemoveFile::id),
        field("file_num", &FS::RemoveFile::file_num)};
};
template <> struct Desc<FS::CreateDir> {
    static constexpr std::string_view name = "CreateDir";
    static constexpr Form form = Form::Struct;
    static constexpr auto fields = std::tuple{
        field("path", &FS::CreateDir::path), field("id", &FS::CreateDir::id)};
};
// Seven named fields; files is read by its member type through read_value.
template <> struct Desc<FS::NewWrite> {
    static constexpr std::string_view name = "NewWrite";
    static constexpr Form form = Form::Struct;
    static constexpr auto fields = std::tuple{
        field("path", &FS::NewWrite::path), field("id", &FS::NewWrite::id),
        field("file_num", &FS::NewWrite::file_num), field("files", &FS::NewWrite::files),
        field("overwrite_detection", &FS::NewWrite::overwrite_detection),
        field("total_size", &FS::NewWrite::total_size), field("conn_id", &FS::NewWrite::conn_id)};
};
// A single key, "id".
template <> struct Desc<FS::CancelWrite> {
    static constexpr std::string_view name = "CancelWrite";
    static constexpr Form form = Form::Struct;
    static constexpr auto fields = std::tuple{field("id", &FS::CancelWrite::id)};
};
template <> struct Desc<FS::WriteBlock> {
    static constexpr std::string_view name = "WriteBlock";
    static constexpr Form form = Form::Struct;
    // data uses Buffer, so on reading it may also come as a JSON string; writing follows the
    // member type.
    static constexpr auto fields = std::tuple{
        field("id", &FS::WriteBlock::id), field("file_num", &FS::WriteBlock::file_num),
        field<Buffer>("data", &FS::WriteBlock::data), field("compressed", &FS::WriteBlock::compressed)};
};
template <> struct Desc<FS::WriteDone> {
    static constexpr std::string_view name = "WriteDone";
    static constexpr Form form = Form::Struct;
    static constexpr auto fields = std::tuple{
        field("id", &FS::WriteDone::id), field("file_num", &FS::WriteDone::file_num)};
};
template <> struct Desc<FS::WriteError> {
    static constexpr std::string_view name = "WriteError";
    static constexpr Form form = Form::Struct;
    static constexpr auto fields = std::tuple{
        field("id", &FS::WriteError::id), field("file_num", &FS::WriteError::file_num),
        field("err", &FS::WriteError::err)};
};
// offset_blk is read by the member's own integer type.
template <> struct Desc<FS::WriteOffset> {
    static constexpr std::string_view name = "WriteOffset";
    static constexpr Form form = Form::Struct;
    static constexpr auto fields = std::tuple{
        field("id", &FS::WriteOffset::id), field("file_num", &FS::WriteOffset::file_num),
        field("offset_blk", &FS::WriteOffset::offset_blk)};
};
// Six fields; is_upload and is_resume are read as booleans.
template <> struct Desc<FS::CheckDigest> {
    static constexpr std::string_view name = "CheckDigest";
    static constexpr Form form = Form::Struct;
    static constexpr auto fields = std::tuple{
        field("id", &FS::CheckDigest::id), field("file_num", &FS::CheckDigest::file_num),
        field("file_size", &FS::CheckDigest::file_size),
        field("last_modified", &FS::CheckDigest::last_modified),
        field("is_upload", &FS::CheckDigest::is_upload), field("is_resume", &FS::CheckDigest::is_resume)};
};
// The only FS descriptor with the Newtype form, so its content is its member's own form.
template <> struct Desc<FS::SendConfirm> : Newtype<&FS::SendConfirm::value> { static constexpr std::string_view name = "SendConfirm"; };
template <> struct Desc<FS::Rename> {
    static constexpr std::string_view name = "Rename";
    static constexpr Form form = Form::Struct;
    static constexpr auto fields = std::tuple{
        field("id", &FS::Rename::id), field("path", &FS::Rename::path),
        field("new_name", &FS::Rename::new_name)};
};
// Six named fields, including both include_hidden and overwrite_detection.
template <> struct Desc<FS::ReadFile> {
    static constexpr std::string_view name = "ReadFile";
    static constexpr Form form = Form::Struct;
    static constexpr auto fields = std::tuple{
        field("path", &FS::ReadFile::path), field("id", &FS::ReadFile::id),
        field("file_num", &FS::ReadFile::file_num), field("include_hidden", &FS::ReadFile::include_hidden),
        field("conn_id", &FS::ReadFile::conn_id),
        field("overwrite_detection", &FS::ReadFile::overwrite_detection)};
};
template <> struct Desc<FS::CancelRead> {
    static constexpr std::string_view name = "CancelRead";
    static constexpr Form form = Form::Struct;
    static constexpr auto fields = std::tuple{
        field("id", &FS::CancelRead::id), field("conn_id", &FS::CancelRead::conn_id)};
};
// Five named fields; skip and offset_blk are read by their member types.
template <> struct Desc<FS::SendConfirmForRead> {
    static constexpr std::string_view name = "SendConfirmForRead";
    static constexpr Form form = Form::Struct;
    static constexpr auto fields = std::tuple{
        field("id", &FS::SendConfirmForRead::id), field("file_num", &FS::SendConfirmForRead::file_num),
        field("skip", &FS::SendConfirmForRead::skip),
        field("offset_blk", &FS::SendConfirmForRead::offset_blk),
        field("conn_id", &FS::SendConfirmForRead::conn_id)};
};
template <> struct Desc<FS::ReadAllFiles> {
    static constexpr std::string_view name = "ReadAllFiles";
    static constexpr Form form = Form::Struct;
    static constexpr auto fields = std::tuple{
        field("path", &FS::ReadAllFiles::path), field("id", &FS::ReadAllFiles::id),
        field("include_hidden", &FS::ReadAllFiles::include_hidden),
        field("conn_id", &FS::ReadAllFiles::conn_id)};
};

// Names of an enum's variants, in declaration order.
template <TaggedEnum E, std::size_t... I>
constexpr auto names_of(std::index_sequence<I...>) {
    // Listed in variant order, the same order VARIANTS uses.
    return std::array<std::string_view, sizeof...(I)>{
        Desc<std::variant_alternative_t<I, decltype(E::value)>>::name...};
}
// For example, NAMES<Data> starts with "Login". The reader asserts both its first and its last
// entries.
template <TaggedEnum E>
inline constexpr auto NAMES =
    names_of<E>(std::make_index_sequence<std::variant_size_v<decltype(E::value)>>());

}  // namespace ipc::desc
