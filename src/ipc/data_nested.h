// The enums and records nested in IPC messages: input and control payloads,
// portable-service notices, privacy-mode states, whiteboard events and the
// file-transfer jobs. Each enum is a struct holding a std::variant of its
// variants in declaration order; the variant index is the position.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "config/records.h"
#include "keymo/input_key.h"

namespace ipc {

using Bytes = config::Bytes;

// Ok with the job's bytes, or Err with an error text.
using FileResult = std::expected<Bytes, std::string>;

// Payloads are declared outside their enum so that they are complete, member
// defaults included, before the enum's variant is formed; the enum names
// them (`DataKeyboard::KeyDown`).
namespace keyboard_v {
// Sequence carries free text while the other four carry a keymo::InputKey; those four share a
// member type yet stay distinct types, so std::get and std::holds_alternative can tell them apart.
struct Sequence { std::string value; bool operator==(const Sequence&) const = default; };
struct KeyDown { keymo::InputKey value; bool operator==(const KeyDown&) const = default; };
struct KeyUp { keymo::InputKey value; bool operator==(const KeyUp&) const = default; };
struct KeyClick { keymo::InputKey value; bool operator==(const KeyClick&) const = default; };
struct GetKeyState { keymo::InputKey value; bool operator==(const GetKeyState&) const = default; };
}  // namespace keyboard_v

struct DataKeyboard {
    using Sequence = keyboard_v::Sequence;
    using KeyDown = keyboard_v::KeyDown;
    using KeyUp = keyboard_v::KeyUp;
    using KeyClick = keyboard_v::KeyClick;
    using GetKeyState = keyboard_v::GetKeyState;

    // Indices run Sequence 0, KeyDown 1, KeyUp 2, KeyClick 3, GetKeyState 4; a default-constructed
    // DataKeyboard holds index 0, a Sequence with an empty string.
    std::variant<Sequence, KeyDown, KeyUp, KeyClick, GetKeyState> value;
    // Defaulted equality on a variant holds only when both sides have the same index and equal
    // alternatives, so KeyDown{k} never equals KeyUp{k}.
    bool operator==(const DataKeyboard&) const = default;
};

namespace keyboard_response_v {
struct GetKeyState { bool value = false; bool operator==(const GetKeyState&) const = default; };
}  // namespace keyboard_response_v

struct DataKeyboardResponse {
    using GetKeyState = keyboard_response_v::GetKeyState;

    // With a single alternative the index is always 0, and only the bool tells two responses
    // apart; a default response is GetKeyState{false}.
    std::variant<GetKeyState> value;
    bool operator==(const DataKeyboardResponse&) const = default;
};

namespace mouse_v {
// Coordinates are signed 32-bit, so negative positions and offsets fit; MoveTo{} and
// MoveRelative{} are both 0,0.
struct MoveTo { std::int32_t x = 0; std::int32_t y = 0; bool operator==(const MoveTo&) const = default; };
struct MoveRelative { std::int32_t x = 0; std::int32_t y = 0; bool operator==(const MoveRelative&) const = default; };
// value{} value-initializes the button, so a default Down, Up or Click holds the zero-initialized
// PointerButton rather than an indeterminate one.
struct Down { keymo::PointerButton value{}; bool operator==(const Down&) const = default; };
struct Up { keymo::PointerButton value{}; bool operator==(const Up&) const = default; };
struct Click { keymo::PointerButton value{}; bool operator==(const Click&) const = default; };
// Scroll amounts are signed, so each axis type covers both directions; ScrollX{-3} and ScrollY{-3}
// still differ inside DataMouse because their indices are 5 and 6.
struct ScrollX { std::int32_t value = 0; bool operator==(const ScrollX&) const = default; };
struct ScrollY { std::int32_t value = 0; bool operator==(const ScrollY&) const = default; };
// Refresh has no members, so any two Refresh values compare equal.
struct Refresh { bool operator==(const Refresh&) const = default; };
}  // namespace mouse_v

struct DataMouse {
    using MoveTo = mouse_v::MoveTo;
    using MoveRelative = mouse_v::MoveRelative;
    using Down = mouse_v::Down;
    using Up = mouse_v::Up;
    using Click = mouse_v::Click;
    using ScrollX = mouse_v::ScrollX;
    using ScrollY = mouse_v::ScrollY;
    using Refresh = mouse_v::Refresh;

    // Indices: MoveTo 0, MoveRelative 1, Down 2, Up 3, Click 4, ScrollX 5, ScrollY 6, Refresh 7; a
    // default DataMouse is MoveTo{0, 0}.
    std::variant<MoveTo, MoveRelative, Down, Up, Click, ScrollX, ScrollY, Refresh> value;
    bool operator==(const DataMouse&) const = default;
};

namespace control_v {
// Holds two signed ranges, minx to maxx and miny to maxy; the struct itself imposes no ordering
// between a minimum and its maximum.
struct Resolution {
    std::int32_t minx = 0;
    std::int32_t maxx = 0;
    std::int32_t miny = 0;
    std::int32_t maxy = 0;
    bool operator==(const Resolution&) const = default;
};
}  // namespace control_v

struct DataControl {
    using Resolution = control_v::Resolution;

    std::variant<Resolution> value;
    bool operator==(const DataControl&) const = default;
};

namespace portable_service_v {
struct Ping { bool operator==(const Ping&) const = default; };
struct Pong { bool operator==(const Pong&) const = default; };
// Optional equality needs both sides engaged with equal values or both empty, so ConnCount{} and
// ConnCount{0} compare unequal.
struct ConnCount { std::optional<std::uint64_t> value; bool operator==(const ConnCount&) const = default; };
// Defaulted equality compares all six members in declaration order, the data buffer through Bytes'
// own comparison.
struct Mouse {
    Bytes data;
    std::int32_t a = 0;
    std::string text;
    std::uint32_t b = 0;
    bool c = false;
    bool d = false;
    bool operator==(const Mouse&) const = default;
};
struct Pointer {
    Bytes data;
    std::int32_t a = 0;
    bool operator==(const Pointer&) const = default;
};
struct Key { Bytes value; bool operator==(const Key&) const = default; };
struct RequestStart { bool operator==(const RequestStart&) const = default; };
struct WillClose { bool operator==(const WillClose&) const = default; };
// The one alternative here whose payload is a lone bool; it defaults to false.
struct CmShowElevation { bool value = false; bool operator==(const CmShowElevation&) const = default; };
}  // namespace portable_service_v

struct DataPortableService {
    using Ping = portable_service_v::Ping;
    using Pong = portable_service_v::Pong;
    using ConnCount = portable_service_v::ConnCount;
    using Mouse = portable_service_v::Mouse;
    using Pointer = portable_service_v::Pointer;
    using Key = portable_service_v::Key;
    using RequestStart = portable_service_v::RequestStart;
    using WillClose = portable_service_v::WillClose;
    using CmShowElevation = portable_service_v::CmShowElevation;

    // Indices: Ping 0, Pong 1, ConnCount 2, Mouse 3, Pointer 4, Key 5, RequestStart 6, WillClose
    // 7, CmShowElevation 8; a default value is Ping.
    std::variant<Ping, Pong, ConnCount, Mouse, Pointer, Key, RequestStart, WillClose, CmShowElevation> value;
    bool operator==(const DataPortableService&) const = default;
};

namespace privacy_mode_state_v {
struct OffSucceeded { bool operator==(const OffSucceeded&) const = default; };
struct OffByPeer { bool operator==(const OffByPeer&) const = default; };
struct OffUnknown { bool operator==(const OffUnknown&) const = default; };
}  // namespace privacy_mode_state_v

struct PrivacyModeState {
    using OffSucceeded = privacy_mode_state_v::OffSucceeded;
    using OffByPeer = privacy_mode_state_v::OffByPeer;
    using OffUnknown = privacy_mode_state_v::OffUnknown;

    // All three states are empty, so two PrivacyModeState values are equal exactly when their
    // indices match; the default is OffSucceeded at index 0.
    std::variant<OffSucceeded, OffByPeer, OffUnknown> value;
    bool operator==(const PrivacyModeState&) const = default;
};

// Whiteboard cursor; written with a leading "t":"Cursor" member.
struct Cursor {
    // Coordinates compare with float ==, so 0.0f and -0.0f count as equal while any other
    // difference in value does not.
    float x = 0;
    float y = 0;
    // argb is an unsigned 32-bit field, so a value with the top bit set is stored without sign.
    std::uint32_t argb = 0;
    std::int32_t btns = 0;
    std::string text;
    bool operator==(const Cursor&) const = default;
};

namespace custom_event_v {
// The ipc:: qualifier is required: inside this struct the bare name Cursor denotes
// custom_event_v::Cursor itself, which is still incomplete.
struct Cursor { ipc::Cursor value; bool operator==(const Cursor&) const = default; };
struct Clear { bool operator==(const Clear&) const = default; };
struct Exit { bool operator==(const Exit&) const = default; };
}  // namespace custom_event_v

struct CustomEvent {
    using Cursor = custom_event_v::Cursor;
    using Clear = custom_event_v::Clear;
    using Exit = custom_event_v::Exit;

    // Within CustomEvent the name Cursor is the wrapper alternative, not ipc::Cursor; a default
    // CustomEvent holds index 0 wrapping an all-zero cursor with empty text.
    std::variant<Cursor, Clear, Exit> value;
    bool operator==(const CustomEvent&) const = default;
};

// File-transfer jobs; every variant carries a payload.
namespace fs_v {
// ReadEmptyDirs and ReadDir have the same members but are separate alternatives, so the same dir
// and flag under each compare unequal within FS.
struct ReadEmptyDirs {
    std::string dir;
    bool include_hidden = false;
    bool operator==(const ReadEmptyDirs&) const = default;
};
struct ReadDir {
    std::string dir;
    bool include_hidden = false;
    bool operator==(const ReadDir&) const = default;
};
struct RemoveDir {
    std::string path;
    std::int32_t id = 0;
    bool recursive = false;
    bool operator==(const RemoveDir&) const = default;
};
struct RemoveFile {
    std::string path;
    std::int32_t id = 0;
    std::int32_t file_num = 0;
    bool operator==(const RemoveFile&) const = default;
};
struct CreateDir {
    std::string path;
    std::int32_t id = 0;
    bool operator==(const CreateDir&) const = default;
};
// files compares element by element, so the same name and size pairs in another order make two
// NewWrite jobs unequal.
struct NewWrite {
    std::string path;
    std::int32_t id = 0;
    std::int32_t file_num = 0;
    // Name and size of each file.
    std::vector<std::pair<std::string, std::uint64_t>> files;
    bool overwrite_detection = false;
    // total_size is held apart from the sizes in files; nothing in this struct keeps the two in
    // step.
    std::uint64_t total_size = 0;
    std::int32_t conn_id = 0;
    bool operator==(const NewWrite&) const = default;
};
struct CancelWrite {
    std::int32_t id = 0;
    bool operator==(const CancelWrite&) const = default;
};
struct WriteBlock {
    std::int32_t id = 0;
    std::int32_t file_num = 0;
    Bytes data;
    // compressed defaults to false, so a value-initialized block marks its data as uncompressed.
    bool compressed = false;
    bool operator==(const WriteBlock&) const = default;
};
struct WriteDone {
    std::int32_t id = 0;
    std::int32_t file_num = 0;
    bool operator==(const WriteDone&) const = default;
};
struct WriteError {
    std::int32_t id = 0;
    std::int32_t file_num = 0;
    std::string err;
    bool operator==(const WriteError&) const = default;
};
struct WriteOffset {
    std::int32_t id = 0;
    std::int32_t file_num = 0;
    // offset_blk is unsigned 32-bit, so it cannot hold a negative offset.
    std::uint32_t offset_blk = 0;
    bool operator==(const WriteOffset&) const = default;
};
struct CheckDigest {
    std::int32_t id = 0;
    std::int32_t file_num = 0;
    std::uint64_t file_size = 0;
    std::uint64_t last_modified = 0;
    bool is_upload = false;
    bool is_resume = false;
    bool operator==(const CheckDigest&) const = default;
};
struct SendConfirm {
    // SendConfirm is the only job whose payload is a bare byte buffer, with no id or file_num
    // alongside.
    Bytes value;
    bool operator==(const SendConfirm&) const = default;
};
struct Rename {
    std::int32_t id = 0;
    std::string path;
    std::string new_name;
    bool operator==(const Rename&) const = default;
};
struct ReadFile {
    std::string path;
    std::int32_t id = 0;
    std::int32_t file_num = 0;
    bool include_hidden = false;
    std::int32_t conn_id = 0;
    bool overwrite_detection = false;
    bool operator==(const ReadFile&) const = default;
};
struct CancelRead {
    std::int32_t id = 0;
    std::int32_t conn_id = 0;
    bool operator==(const CancelRead&) const = default;
};
struct SendConfirmForRead {
    std::int32_t id = 0;
    std::int32_t file_num = 0;
    bool skip = false;
    std::uint32_t offset_blk = 0;
    std::int32_t conn_id = 0;
    bool operator==(const SendConfirmForRead&) const = default;
};
struct ReadAllFiles {
    std::string path;
    std::int32_t id = 0;
    bool include_hidden = false;
    std::int32_t conn_id = 0;
    bool operator==(const ReadAllFiles&) const = default;
};
}  // namespace fs_v

struct FS {
    using ReadEmptyDirs = fs_v::ReadEmptyDirs;
    using ReadDir = fs_v::ReadDir;
    using RemoveDir = fs_v::RemoveDir;
    using RemoveFile = fs_v::RemoveFile;
    using CreateDir = fs_v::CreateDir;
    using NewWrite = fs_v::NewWrite;
    using CancelWrite = fs_v::CancelWrite;
    using WriteBlock = fs_v::WriteBlock;
    using WriteDone = fs_v::WriteDone;
    using WriteError = fs_v::WriteError;
    using WriteOffset = fs_v::WriteOffset;
    using CheckDigest = fs_v::CheckDigest;
    using SendConfirm = fs_v::SendConfirm;
    using Rename = fs_v::Rename;
    using ReadFile = fs_v::ReadFile;
    using CancelRead = fs_v::CancelRead;
    using SendConfirmForRead = fs_v::SendConfirmForRead;
    using ReadAllFiles = fs_v::ReadAllFiles;

    // Eighteen alternatives from ReadEmptyDirs at 0 to ReadAllFiles at 17, with NewWrite 5,
    // WriteBlock 7 and SendConfirm 12; a default FS holds an empty ReadEmptyDirs.
    std::variant<ReadEmptyDirs, ReadDir, RemoveDir, RemoveFile, CreateDir, NewWrite, CancelWrite,
                 WriteBlock, WriteDone, WriteError, WriteOffset, CheckDigest, SendConfirm, Rename,
                 ReadFile, CancelRead, SendConfirmForRead, ReadAllFiles>
        value;
    // Equality first compares indices, then the payloads member by member, so two WriteBlock jobs
    // differing only in compressed are unequal.
    bool operator==(const FS&) const = default;
};

}  // namespace ipc
