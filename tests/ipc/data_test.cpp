// The JSON form of every IPC message: exact written texts, round trips, and
// tables of accepted and rejected texts for the envelope and nested shapes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "ipc/data.h"

namespace ipc {
namespace {

using keymo::Layout;
using keymo::NamedKey;
using keymo::PointerButton;
using keymo::Raw;

// Builds a Socks5Server whose user name and password default to empty, e.g. socks("p") has proxy
// "p" and no credentials.
config::Socks5Server socks(std::string proxy, std::string user = "", std::string pass = "") {
    return {std::move(proxy), std::move(user), std::move(pass)};
}

// One expected write: a value and the exact text to_json must produce for it, byte for byte.
struct Case {
    Data value;
    std::string text;
};

// One representative of each variant, and of each variant of every nested
// enum, with its exact written text.
std::vector<Case> representatives() {
    // Only the fields set here differ from their defaults, yet the expected text below still lists
    // every Login field, writing the unset ones as false or "".
    Data::Login login;
    login.id = -7;
    login.is_file_transfer = true;
    login.peer_id = "123 456";
    login.name = "ann";
    // The embedded quote checks that text fields are written with \" escapes.
    login.avatar = "a\"b";
    login.port_forward = "p";
    login.audio = true;
    login.from_switch = true;

    // cfg.id is left empty, so its expected text begins at enc_id with no "id" member.
    config::Config cfg;
    cfg.enc_id = "e";
    cfg.password = "pw";
    cfg.salt = "s";
    // The key pair is two byte vectors, written as two arrays: [[1,2],[3]].
    cfg.key_pair = {{1, 2}, {3}};
    cfg.key_confirmed = true;
    cfg.keys_confirmed = {{"k", true}};
    config::Config2 cfg2;
    cfg2.rendezvous_server = "rs:21116";
    cfg2.nat_type = 1;
    cfg2.serial = -3;
    // An empty field is still written, as "unlock_pin":"".
    cfg2.unlock_pin = "";
    cfg2.trusted_devices = "00ab";
    cfg2.socks = socks("h:1", "u", "p");
    cfg2.options = {{"a", "b"}};

    // Fields in order: path, id, file_num, the files as name and size pairs, overwrite_detection,
    // total_size and conn_id; each file pair is written as a two-element array.
    FS::NewWrite nw{"/tmp/x", 3, 0, {{"a.txt", 12}, {"b", 0}}, true, 12, 1};

    return {
        {login,
         R"({"t":"Login","c":{"id":-7,"is_file_transfer":true,"is_view_camera":false,"is_terminal":false,)"
         R"("peer_id":"123 456","name":"ann","avatar":"a\"b","authorized":false,"port_forward":"p",)"
         R"("keyboard":false,"clipboard":false,"audio":true,"file":false,"file_transfer_enabled":false,)"
         R"("restart":false,"recording":false,"block_input":false,"from_switch":true}})"},
        {Data::ChatMessage{"hi\n"}, R"({"t":"ChatMessage","c":{"text":"hi\n"}})"},
        {Data::SwitchPermission{"file", true}, R"({"t":"SwitchPermission","c":{"name":"file","enabled":true}})"},
        {Data::SystemInfo{"mac"}, R"({"t":"SystemInfo","c":"mac"})"},
        {Data::ClickTime{std::numeric_limits<std::int64_t>::min()}, R"({"t":"ClickTime","c":-9223372036854775808})"},
        {Data::MouseMoveTime{std::numeric_limits<std::int64_t>::max()}, R"({"t":"MouseMoveTime","c":9223372036854775807})"},
        {Data::Authorize{}, R"({"t":"Authorize"})"},
        {Data::Close{}, R"({"t":"Close"})"},
        {Data::UserSid{4294967295u}, R"({"t":"UserSid","c":4294967295})"},
        {Data::OnlineStatus{std::pair{std::int64_t{5}, true}}, R"({"t":"OnlineStatus","c":[5,true]})"},
        {Data::Config{"id", std::nullopt}, R"({"t":"Config","c":["id",null]})"},
        {Data::Options{OptionMap{{"a", "1"}, {"b", ""}}}, R"({"t":"Options","c":{"a":"1","b":""}})"},
        {Data::NatType{std::nullopt}, R"({"t":"NatType","c":null})"},
        {Data::ConfirmedKey{std::pair{Bytes{0, 255}, Bytes{}}}, R"({"t":"ConfirmedKey","c":[[0,255],[]]})"},
        {Data::RawMessage{Bytes{1, 2, 3}}, R"({"t":"RawMessage","c":[1,2,3]})"},
        {Data::Socks{socks("127.0.0.1:1080", "u", "p")},
         R"({"t":"Socks","c":{"proxy":"127.0.0.1:1080","username":"u","password":"p"}})"},
        {Data::FS{FS{FS::ReadEmptyDirs{"/d", true}}}, R"({"t":"FS","c":{"t":"ReadEmptyDirs","c":{"dir":"/d","include_hidden":true}}})"},
        {Data::FS{FS{FS::ReadDir{"/", false}}}, R"({"t":"FS","c":{"t":"ReadDir","c":{"dir":"/","include_hidden":false}}})"},
        {Data::FS{FS{FS::RemoveDir{"p", 1, true}}}, R"({"t":"FS","c":{"t":"RemoveDir","c":{"path":"p","id":1,"recursive":true}}})"},
        {Data::FS{FS{FS::RemoveFile{"p", 1, 2}}}, R"({"t":"FS","c":{"t":"RemoveFile","c":{"path":"p","id":1,"file_num":2}}})"},
        {Data::FS{FS{FS::CreateDir{"p", std::numeric_limits<std::int32_t>::min()}}},
         R"({"t":"FS","c":{"t":"CreateDir","c":{"path":"p","id":-2147483648}}})"},
        {Data::FS{FS{nw}},
         R"({"t":"FS","c":{"t":"NewWrite","c":{"path":"/tmp/x","id":3,"file_num":0,"files":[["a.txt",12],["b",0]],)"
         R"("overwrite_detection":true,"total_size":12,"conn_id":1}}})"},
        {Data::FS{FS{FS::CancelWrite{7}}}, R"({"t":"FS","c":{"t":"CancelWrite","c":{"id":7}}})"},
        {Data::FS{FS{FS::WriteBlock{1, 2, {}, false}}},
         R"({"t":"FS","c":{"t":"WriteBlock","c":{"id":1,"file_num":2,"data":[],"compressed":false}}})"},
        {Data::FS{FS{FS::WriteDone{1, 2}}}, R"({"t":"FS","c":{"t":"WriteDone","c":{"id":1,"file_num":2}}})"},
        {Data::FS{FS{FS::WriteError{1, 2, "disk full"}}},
         R"({"t":"FS","c":{"t":"WriteError","c":{"id":1,"file_num":2,"err":"disk full"}}})"},
        {Data::FS{FS{FS::WriteOffset{1, 2, 4294967295u}}},
         R"({"t":"FS","c":{"t":"WriteOffset","c":{"id":1,"file_num":2,"offset_blk":4294967295}}})"},
        {Data::FS{FS{FS::CheckDigest{1, 2, 18446744073709551615ull, 5, true, false}}},
         R"({"t":"FS","c":{"t":"CheckDigest","c":{"id":1,"file_num":2,"file_size":18446744073709551615,)"
         R"("last_modified":5,"is_upload":true,"is_resume":false}}})"},
        {Data::FS{FS{FS::SendConfirm{{8, 1}}}}, R"({"t":"FS","c":{"t":"SendConfirm","c":[8,1]}})"},
        {Data::FS{FS{FS::Rename{1, "a", "b"}}}, R"({"t":"FS","c":{"t":"Rename","c":{"id":1,"path":"a","new_name":"b"}}})"},
        {Data::FS{FS{FS::ReadFile{"p", 1, 2, true, 3, false}}},
         R"({"t":"FS","c":{"t":"ReadFile","c":{"path":"p","id":1,"file_num":2,"include_hidden":true,"conn_id":3,)"
         R"("overwrite_detection":false}}})"},
        {Data::FS{FS{FS::CancelRead{1, 3}}}, R"({"t":"FS","c":{"t":"CancelRead","c":{"id":1,"conn_id":3}}})"},
        {Data::FS{FS{FS::SendConfirmForRead{1, 2, true, 9, 3}}},
         R"({"t":"FS","c":{"t":"SendConfirmForRead","c":{"id":1,"file_num":2,"skip":true,"offset_blk":9,"conn_id":3}}})"},
        {Data::FS{FS{FS::ReadAllFiles{"p", 1, false, 3}}},
         R"({"t":"FS","c":{"t":"ReadAllFiles","c":{"path":"p","id":1,"include_hidden":false,"conn_id":3}}})"},
        {Data::Test{}, R"({"t":"Test"})"},
        {Data::SyncConfig{std::pair{cfg, cfg2}},
         R"({"t":"SyncConfig","c":[{"enc_id":"e","password":"pw","salt":"s","key_pair":[[1,2],[3]],)"
         R"("key_confirmed":true,"keys_confirmed":{"k":true}},{"rendezvous_server":"rs:21116","nat_type":1,)"
         R"("serial":-3,"unlock_pin":"","trusted_devices":"00ab","socks":{"proxy":"h:1","username":"u",)"
         R"("password":"p"},"options":{"a":"b"}}]})"},
        {Data::ClipboardFileEnabled{true}, R"({"t":"ClipboardFileEnabled","c":true})"},
        {Data::PrivacyModeState{0, PrivacyModeState{PrivacyModeState::OffByPeer{}}, ""},
         R"({"t":"PrivacyModeState","c":[0,{"t":"OffByPeer"},""]})"},
        {Data::PrivacyModeState{-1, PrivacyModeState{PrivacyModeState::OffSucceeded{}}, "x"},
         R"({"t":"PrivacyModeState","c":[-1,{"t":"OffSucceeded"},"x"]})"},
        {Data::PrivacyModeState{2, PrivacyModeState{PrivacyModeState::OffUnknown{}}, "y"},
         R"({"t":"PrivacyModeState","c":[2,{"t":"OffUnknown"},"y"]})"},
        {Data::TestRendezvousServer{}, R"({"t":"TestRendezvousServer"})"},
        {Data::Keyboard{DataKeyboard{DataKeyboard::Sequence{"ab"}}}, R"({"t":"Keyboard","c":{"t":"Sequence","c":"ab"}})"},
        {Data::Keyboard{DataKeyboard{DataKeyboard::KeyDown{NamedKey::Shift}}}, R"({"t":"Keyboard","c":{"t":"KeyDown","c":"Shift"}})"},
        {Data::Keyboard{DataKeyboard{DataKeyboard::KeyUp{Layout{U'"'}}}},
         R"({"t":"Keyboard","c":{"t":"KeyUp","c":{"Layout":"\""}}})"},
        {Data::Keyboard{DataKeyboard{DataKeyboard::KeyClick{Raw{65535}}}},
         R"({"t":"Keyboard","c":{"t":"KeyClick","c":{"Raw":65535}}})"},
        {Data::Keyboard{DataKeyboard{DataKeyboard::GetKeyState{Layout{U'\u00e9'}}}},
         "{\"t\":\"Keyboard\",\"c\":{\"t\":\"GetKeyState\",\"c\":{\"Layout\":\"\xc3\xa9\"}}}"},
        {Data::KeyboardResponse{DataKeyboardResponse{DataKeyboardResponse::GetKeyState{true}}},
         R"({"t":"KeyboardResponse","c":{"t":"GetKeyState","c":true}})"},
        {Data::Mouse{DataMouse{DataMouse::MoveTo{std::numeric_limits<std::int32_t>::min(), 2147483647}}},
         R"({"t":"Mouse","c":{"t":"MoveTo","c":[-2147483648,2147483647]}})"},
        {Data::Mouse{DataMouse{DataMouse::MoveRelative{-5, 12}}}, R"({"t":"Mouse","c":{"t":"MoveRelative","c":[-5,12]}})"},
        {Data::Mouse{DataMouse{DataMouse::Down{PointerButton::Left}}}, R"({"t":"Mouse","c":{"t":"Down","c":"Left"}})"},
        {Data::Mouse{DataMouse{DataMouse::Up{PointerButton::ScrollRight}}}, R"({"t":"Mouse","c":{"t":"Up","c":"ScrollRight"}})"},
        {Data::Mouse{DataMouse{DataMouse::Click{PointerButton::Right}}}, R"({"t":"Mouse","c":{"t":"Click","c":"Right"}})"},
        {Data::Mouse{DataMouse{DataMouse::ScrollX{3}}}, R"({"t":"Mouse","c":{"t":"ScrollX","c":3}})"},
        {Data::Mouse{DataMouse{DataMouse::ScrollY{-3}}}, R"({"t":"Mouse","c":{"t":"ScrollY","c":-3}})"},
        {Data::Mouse{DataMouse{DataMouse::Refresh{}}}, R"({"t":"Mouse","c":{"t":"Refresh"}})"},
        {Data::Control{DataControl{DataControl::Resolution{0, 99, 0, 49}}},
         R"({"t":"Control","c":{"t":"Resolution","c":{"minx":0,"maxx":99,"miny":0,"maxy":49}}})"},
        {Data::Theme{"dark"}, R"({"t":"Theme","c":"dark"})"},
        {Data::Language{"fr/\x7f"}, "{\"t\":\"Language\",\"c\":\"fr/\x7f\"}"},
        {Data::Empty{}, R"({"t":"Empty"})"},
        {Data::Disconnected{}, R"({"t":"Disconnected"})"},
        {Data::DataPortableService{DataPortableService{DataPortableService::Ping{}}}, R"({"t":"DataPortableService","c":{"t":"Ping"}})"},
        {Data::DataPortableService{DataPortableService{DataPortableService::Pong{}}}, R"({"t":"DataPortableService","c":{"t":"Pong"}})"},
        {Data::DataPortableService{DataPortableService{DataPortableService::ConnCount{std::nullopt}}},
         R"({"t":"DataPortableService","c":{"t":"ConnCount","c":null}})"},
        {Data::DataPortableService{DataPortableService{DataPortableService::ConnCount{18446744073709551615ull}}},
         R"({"t":"DataPortableService","c":{"t":"ConnCount","c":18446744073709551615}})"},
        {Data::DataPortableService{DataPortableService{DataPortableService::Mouse{{1, 2}, 0, "s", 7, true, false}}},
         R"({"t":"DataPortableService","c":{"t":"Mouse","c":[[1,2],0,"s",7,true,false]}})"},
        {Data::DataPortableService{DataPortableService{DataPortableService::Pointer{{}, 1}}},
         R"({"t":"DataPortableService","c":{"t":"Pointer","c":[[],1]}})"},
        {Data::DataPortableService{DataPortableService{DataPortableService::Key{{65, 66}}}},
         R"({"t":"DataPortableService","c":{"t":"Key","c":[65,66]}})"},
        {Data::DataPortableService{DataPortableService{DataPortableService::RequestStart{}}},
         R"({"t":"DataPortableService","c":{"t":"RequestStart"}})"},
        {Data::DataPortableService{DataPortableService{DataPortableService::WillClose{}}},
         R"({"t":"DataPortableService","c":{"t":"WillClose"}})"},
        {Data::DataPortableService{DataPortableService{DataPortableService::CmShowElevation{true}}},
         R"({"t":"DataPortableService","c":{"t":"CmShowElevation","c":true}})"},
        {Data::SwitchSidesRequest{"uuid"}, R"({"t":"SwitchSidesRequest","c":"uuid"})"},
        {Data::SwitchSidesBack{}, R"({"t":"SwitchSidesBack"})"},
        {Data::UrlLink{"a/b"}, R"({"t":"UrlLink","c":"a/b"})"},
        {Data::VoiceCallIncoming{}, R"({"t":"VoiceCallIncoming"})"},
        {Data::StartVoiceCall{}, R"({"t":"StartVoiceCall"})"},
        {Data::VoiceCallResponse{false}, R"({"t":"VoiceCallResponse","c":false})"},
        {Data::CloseVoiceCall{""}, R"({"t":"CloseVoiceCall","c":""})"},
        {Data::FileTransferLog{"a", "b"}, R"({"t":"FileTransferLog","c":["a","b"]})"},
        {Data::CmErr{std::string("\x01\t\b\f\r\\", 6)}, R"({"t":"CmErr","c":"\u0001\t\b\f\r\\"})"},
        {Data::ReadJobInitResult{1, 2, true, 3, FileResult(std::unexpected("no"))},
         R"({"t":"ReadJobInitResult","c":{"id":1,"file_num":2,"include_hidden":true,"conn_id":3,"result":{"Err":"no"}}})"},
        {Data::FileBlockFromCM{1, 2, {}, true, 3},
         R"({"t":"FileBlockFromCM","c":{"id":1,"file_num":2,"compressed":true,"conn_id":3}})"},
        {Data::FileReadDone{1, 2, 3}, R"({"t":"FileReadDone","c":{"id":1,"file_num":2,"conn_id":3}})"},
        {Data::FileReadError{1, 2, "e", 3}, R"({"t":"FileReadError","c":{"id":1,"file_num":2,"err":"e","conn_id":3}})"},
        {Data::FileDigestFromCM{1, 2, 3, 4, true, 5},
         R"({"t":"FileDigestFromCM","c":{"id":1,"file_num":2,"last_modified":3,"file_size":4,"is_resume":true,"conn_id":5}})"},
        {Data::AllFilesResult{1, 2, "p", FileResult(Bytes{9})},
         R"({"t":"AllFilesResult","c":{"id":1,"conn_id":2,"path":"p","result":{"Ok":[9]}}})"},
        {Data::CheckHwcodec{}, R"({"t":"CheckHwcodec"})"},
        {Data::VideoConnCount{18446744073709551615ull}, R"({"t":"VideoConnCount","c":18446744073709551615})"},
        {Data::WaylandScreencastRestoreToken{"k", "v"}, R"({"t":"WaylandScreencastRestoreToken","c":["k","v"]})"},
        {Data::HwCodecConfig{R"({"a":1})"}, R"({"t":"HwCodecConfig","c":"{\"a\":1}"})"},
        {Data::RemoveTrustedDevices{{{104, 105}, {}}}, R"({"t":"RemoveTrustedDevices","c":[[104,105],[]]})"},
        {Data::ClearTrustedDevices{}, R"({"t":"ClearTrustedDevices"})"},
        {Data::InstallOption{std::pair{std::string("a"), std::string("b")}}, R"({"t":"InstallOption","c":["a","b"]})"},
        {Data::ControllingSessionCount{0}, R"({"t":"ControllingSessionCount","c":0})"},
        {Data::SocksWs{std::pair{std::optional<config::Socks5Server>{}, std::string("Y")}},
         R"({"t":"SocksWs","c":[null,"Y"]})"},
        {Data::Whiteboard{"w", CustomEvent{CustomEvent::Cursor{Cursor{1.5f, 2.0f, 4278190080u, 0, ""}}}},
         R"({"t":"Whiteboard","c":["w",{"t":"Cursor","c":{"t":"Cursor","x":1.5,"y":2.0,"argb":4278190080,"btns":0,"text":""}}]})"},
        {Data::Whiteboard{"", CustomEvent{CustomEvent::Clear{}}}, R"({"t":"Whiteboard","c":["",{"t":"Clear"}]})"},
        {Data::Whiteboard{"", CustomEvent{CustomEvent::Exit{}}}, R"({"t":"Whiteboard","c":["",{"t":"Exit"}]})"},
        {Data::ControlPermissionsRemoteModify{false}, R"({"t":"ControlPermissionsRemoteModify","c":false})"},
    };
}

// For each representative, the written text must match exactly and be accepted by nlohmann::json.
// It must also read back to an equal value and report through name() the same tag as its "t".
TEST(DataJson, EveryVariantWritesItsExactTextAndReadsBack) {
    std::set<std::size_t> covered;
    for (const Case& c : representatives()) {
        SCOPED_TRACE(c.text);
        // Several cases share one variant, e.g. every FS case, so the set counts distinct variant
        // indexes rather than cases.
        covered.insert(c.value.value.index());
        const std::string text = c.value.to_json();
        EXPECT_EQ(text, c.text);
        EXPECT_TRUE(nlohmann::json::accept(text));
        auto back = Data::from_json(text);
        ASSERT_TRUE(back.has_value()) << back.error().message;
        EXPECT_EQ(*back, c.value);
        // The tag is read from the text with nlohmann::json, so name() is compared with what was
        // really written, independently of Data::from_json.
        EXPECT_EQ(back->name(), nlohmann::json::parse(text)["t"].get<std::string>());
    }
    // A variant with no case above leaves the count of distinct indexes short of VARIANT_COUNT.
    EXPECT_EQ(covered.size(), Data::VARIANT_COUNT) << "a variant has no representative";
}

// Values whose written text is not worth spelling out but must survive.
TEST(DataJson, AwkwardValuesRoundTrip) {
    // Bytes 1 to 127 appear as themselves and 128 to 255 are replaced by 'a', so the string stays
    // valid UTF-8 and holds no NUL; a four-byte and a three-byte sequence, with a space between
    // them, are then appended.
    std::string all_bytes;
    for (int i = 1; i < 256; ++i) all_bytes.push_back(static_cast<char>(i < 128 ? i : 'a'));
    all_bytes += "\xf0\x9f\x98\x80 \xe2\x82\xac";
    // Every byte value from 0 to 255 once, in order, for the byte-array fields.
    Bytes b256;
    for (int i = 0; i < 256; ++i) b256.push_back(static_cast<std::uint8_t>(i));
    // Floats whose text is easy to get wrong: negative zero, 0.1 (which has no exact binary form),
    // the most negative finite float, the smallest normal float, 16777217 (which rounds to
    // 16777216 as a float) and the smallest subnormal. Each must read back equal.
    const float floats[] = {0.0f, -0.0f, 0.1f, 1e20f, -3.4028235e38f, 1.17549435e-38f, 16777217.0f, 1e-7f,
                            std::numeric_limits<float>::denorm_min()};
    // Empty and null-valued shapes sit beside the full ones: default configs, SocksWs with no
    // content or with empty fields, and Layout keys for a character outside the BMP, a newline and
    // a backslash.
    std::vector<Data> values = {
        Data::CmErr{all_bytes},
        Data::Options{OptionMap{{all_bytes, all_bytes}, {"", ""}}},
        Data::RawMessage{b256},
        Data::FS{FS{FS::WriteBlock{-1, 0, b256, true}}},
        Data::SyncConfig{std::pair{config::Config{}, config::Config2{}}},
        Data::SocksWs{std::nullopt},
        Data::SocksWs{std::pair{std::optional{socks("", "", "")}, std::string()}},
        Data::Keyboard{DataKeyboard{DataKeyboard::KeyDown{Layout{U'\U0001F600'}}}},
        Data::Keyboard{DataKeyboard{DataKeyboard::KeyDown{Layout{U'\n'}}}},
        Data::Keyboard{DataKeyboard{DataKeyboard::KeyDown{Layout{U'\\'}}}},
    };
    // Adds one KeyUp for each NamedKey by casting every index below NAMED_KEY_COUNT, so each key
    // name must write and read back.
    for (std::size_t k = 0; k < keymo::NAMED_KEY_COUNT; ++k)
        values.push_back(Data::Keyboard{DataKeyboard{DataKeyboard::KeyUp{static_cast<NamedKey>(k)}}});
    // Likewise one Click for each PointerButton index.
    for (std::size_t k = 0; k < keymo::POINTER_BUTTON_COUNT; ++k)
        values.push_back(Data::Mouse{DataMouse{DataMouse::Click{static_cast<PointerButton>(k)}}});
    // Each float goes in as x and, negated, as y; btns -1 puts a negative integer in the same
    // record.
    for (float f : floats)
        values.push_back(Data::Whiteboard{"", CustomEvent{CustomEvent::Cursor{Cursor{f, -f, 0, -1, "t"}}}});
    // Only valid JSON and round-trip equality are checked here, not the exact text.
    for (const Data& d : values) {
        const std::string text = d.to_json();
        SCOPED_TRACE(text);
        EXPECT_TRUE(nlohmann::json::accept(text));
        auto back = Data::from_json(text);
        ASSERT_TRUE(back.has_value()) << back.error().message;
        EXPECT_EQ(*back, d);
    }
}

// Texts that are not UTF-8 still give valid JSON: each bad sequence becomes
// U+FFFD.
TEST(DataJson, InvalidUtf8TextsAreWrittenAsValidJson) {
    // Both the option key and its value hold invalid UTF-8: a lone 0xff and a lead byte with
    // nothing after it.
    config::Config2 c2;
    c2.options = {{"k\xff", "v\xc3"}};
    // Each pair is a value and what reading its text gives back. "\xed\xa0\x80" encodes a
    // surrogate, so each of its three bytes becomes its own U+FFFD. A Layout holding 0xD800 is
    // read back as U+FFFD.
    const std::vector<std::pair<Data, Data>> cases = {
        {Data::Theme{"a\xff" "b"}, Data::Theme{"a\xef\xbf\xbd" "b"}},
        {Data::Options{OptionMap{{"\x80", "\xed\xa0\x80"}}},
         Data::Options{OptionMap{{"\xef\xbf\xbd", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"}}}},
        {Data::Keyboard{DataKeyboard{DataKeyboard::KeyDown{Layout{0xD800}}}},
         Data::Keyboard{DataKeyboard{DataKeyboard::KeyDown{Layout{0xFFFD}}}}},
    };
    for (const auto& [value, read_back] : cases) {
        const std::string text = value.to_json();
        SCOPED_TRACE(text);
        EXPECT_TRUE(nlohmann::json::accept(text));
        auto back = Data::from_json(text);
        ASSERT_TRUE(back.has_value());
        // Compared with the replaced form, not the original value.
        EXPECT_EQ(*back, read_back);
    }
    // Only the SyncConfig text's validity is checked, not the value it reads back to.
    const std::string sync = Data{Data::SyncConfig{std::pair{config::Config{}, c2}}}.to_json();
    EXPECT_TRUE(nlohmann::json::accept(sync)) << sync;
}

TEST(DataJson, FloatsAndNotCarriedFieldsAsWritten) {
    // Writes a Whiteboard cursor with the given x and y fixed at 1.0.
    auto cursor_text = [](float x) {
        return Data{Data::Whiteboard{"", CustomEvent{CustomEvent::Cursor{Cursor{x, 1.0f, 0, 0, ""}}}}}.to_json();
    };
    // 1.0f is written "1.0", not "1".
    EXPECT_NE(cursor_text(1.0f).find(R"("x":1.0,"y":1.0)"), std::string::npos);
    // 0.1f is written "0.1", not a longer decimal expansion.
    EXPECT_NE(cursor_text(0.1f).find(R"("x":0.1,)"), std::string::npos);
    // Not finite: null, which a reader then rejects.
    const std::string nan_text = cursor_text(std::numeric_limits<float>::quiet_NaN());
    EXPECT_NE(nan_text.find(R"("x":null,)"), std::string::npos);
    EXPECT_FALSE(Data::from_json(nan_text).has_value());
    // Infinity is refused on reading as well; its written text is not checked here.
    EXPECT_FALSE(Data::from_json(cursor_text(std::numeric_limits<float>::infinity())).has_value());

    // The block's bytes never travel in FileBlockFromCM.
    Data block = Data::FileBlockFromCM{1, 2, {7, 8, 9}, false, 3};
    auto back = Data::from_json(block.to_json());
    ASSERT_TRUE(back.has_value());
    // The data comes back empty, so the value equals the original only once the original's data is
    // cleared, as the next check shows.
    EXPECT_TRUE(back->get_if<Data::FileBlockFromCM>()->data.empty());
    EXPECT_EQ(*back, (Data{Data::FileBlockFromCM{1, 2, {}, false, 3}}));
}

// nullopt: the text must be rejected.
struct ReadCase {
    // Passed to Data::from_json as it stands.
    const char* text;
    std::optional<Data> expect;
};

// Reads each text and checks it against its expectation; SCOPED_TRACE names the text in any
// failure.
void check_reads(const std::vector<ReadCase>& cases) {
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = Data::from_json(c.text);
        if (c.expect) {
            ASSERT_TRUE(r.has_value()) << r.error().message;
            EXPECT_EQ(*r, *c.expect);
        } else {
            // The streamed message runs only when the check fails, which is exactly when r holds a
            // value, so r->to_json() is never reached for an error result.
            EXPECT_FALSE(r.has_value()) << "accepted as " << r->to_json();
        }
    }
}

TEST(DataJson, EnvelopeForms) {
    // A content-free variant is read from "t" alone or with "c":null in either order, from [tag,
    // null], from a one-key object {"Close":null} as the tag, with surrounding whitespace, and
    // with unknown members of any shape. It is refused for a wrong array length, non-null content,
    // a repeated "t" or "c", a missing, miscased, numeric or unknown tag, or text that is more or
    // less than one complete object.
    const Data close = Data::Close{};
    // Options has an optional payload: leaving out "c", or setting it to null, gives an empty map.
    const Data no_options = Data::Options{};
    // NatType's content is read in either member order or as an array. A missing "c" is refused
    // for Theme, ClickTime and FS, while SyncConfig, SocksWs and ControlPermissionsRemoteModify
    // fall back to their default value.
    const Data nat5 = Data::NatType{5};
    check_reads({
        {R"({"t":"Close"})", close},
        {R"({"t":"Close","c":null})", close},
        {R"({"c":null,"t":"Close"})", close},
        {R"(["Close",null])", close},
        {R"({"t":{"Close":null}})", close},
        {" \t\r\n{ \"t\" : \"Close\" } \n", close},
        {R"({"x":[1,{"t":2}],"t":"Close","y":{},"c":null,"z":"s"})", close},
        {R"(["Close"])", std::nullopt},
        {R"(["Close",null,null])", std::nullopt},
        {R"([])", std::nullopt},
        {R"({"t":"Close","c":{}})", std::nullopt},
        {R"({"t":"Close","c":1})", std::nullopt},
        {R"({"t":"Close","c":null,"c":null})", std::nullopt},
        {R"({"t":"Close","t":"Close"})", std::nullopt},
        {R"({"c":null,"c":null,"t":"Close"})", std::nullopt},
        {R"({"c":null})", std::nullopt},
        {R"({})", std::nullopt},
        {R"({"t":"close"})", std::nullopt},
        {R"({"t":7})", std::nullopt},
        {R"({"t":{"Close":{}}})", std::nullopt},
        {R"({"t":{"Close":null,"Test":null}})", std::nullopt},
        {R"([{"Close":null},null])", std::nullopt},
        {R"([7,null])", std::nullopt},
        {R"({"t":"Nope"})", std::nullopt},
        {R"({"t":"Close"} x)", std::nullopt},
        {R"({"t":"Close"}{})", std::nullopt},
        {R"("Close")", std::nullopt},
        {"", std::nullopt},
        {R"({"t":"Close")", std::nullopt},
        // Optional payloads may be left out; others may not.
        {R"({"t":"Options"})", no_options},
        {R"({"t":"Options","c":null})", no_options},
        {R"({"c":null,"t":"Options"})", no_options},
        {R"({"t":"NatType","c":5})", nat5},
        {R"({"c":5,"t":"NatType"})", nat5},
        {R"(["NatType",5])", nat5},
        {R"({"t":"Theme"})", std::nullopt},
        {R"({"t":"Theme","c":null})", std::nullopt},
        {R"({"t":"ClickTime"})", std::nullopt},
        {R"({"t":"FS"})", std::nullopt},
        {R"({"t":"SyncConfig"})", Data{Data::SyncConfig{}}},
        {R"({"t":"SocksWs"})", Data{Data::SocksWs{}}},
        {R"({"t":"ControlPermissionsRemoteModify"})", Data{Data::ControlPermissionsRemoteModify{}}},
    });
}

// Integer fields take only JSON integers in range for their type. For NatType, 1.0, 1e0, -0,
// 2147483648 and -2147483649 are refused, while -2147483648 is accepted. UserSid refuses -1 and
// 4294967296, and ClickTime refuses one past either int64 limit. VideoConnCount refuses
// 18446744073709551616, while ControllingSessionCount takes the full uint64 maximum. Quoted
// numbers, leading zeros and a plus sign are refused too.
TEST(DataJson, IntegersTextsAndBytes) {
    check_reads({
        {R"({"t":"NatType","c":1.0})", std::nullopt},
        {R"({"t":"NatType","c":1e0})", std::nullopt},
        {R"({"t":"NatType","c":-0})", std::nullopt},
        {R"({"t":"NatType","c":2147483648})", std::nullopt},
        {R"({"t":"NatType","c":-2147483649})", std::nullopt},
        {R"({"t":"NatType","c":-2147483648})", Data{Data::NatType{std::numeric_limits<std::int32_t>::min()}}},
        {R"({"t":"NatType","c":"5"})", std::nullopt},
        {R"({"t":"NatType","c":01})", std::nullopt},
        {R"({"t":"NatType","c":+1})", std::nullopt},
        {R"({"t":"UserSid","c":-1})", std::nullopt},
        {R"({"t":"UserSid","c":4294967296})", std::nullopt},
        {R"({"t":"ClickTime","c":9223372036854775808})", std::nullopt},
        {R"({"t":"ClickTime","c":-9223372036854775809})", std::nullopt},
        {R"({"t":"VideoConnCount","c":18446744073709551616})", std::nullopt},
        {R"({"t":"ControllingSessionCount","c":18446744073709551615})",
         Data{Data::ControllingSessionCount{18446744073709551615ull}}},
        {R"({"t":"Theme","c":"a\u00e9\ud83d\ude00\/"})", Data{Data::Theme{"a\xc3\xa9\xf0\x9f\x98\x80/"}}},
        {R"({"t":"Theme","c":"\ud83d"})", std::nullopt},
        {"{\"t\":\"Theme\",\"c\":\"a\x01\"}", std::nullopt},
        {R"({"t":"Theme","c":"\x"})", std::nullopt},
        {"{\"t\":\"Theme\",\"c\":\"\xff\"}", std::nullopt},
        {R"({"t":"Theme","c":1})", std::nullopt},
        {R"({"t":"VoiceCallResponse","c":1})", std::nullopt},
        {R"({"t":"VoiceCallResponse","c":"true"})", std::nullopt},
        {R"({"t":"RawMessage","c":[0,255]})", Data{Data::RawMessage{{0, 255}}}},
        {R"({"t":"RawMessage","c":[256]})", std::nullopt},
        {R"({"t":"RawMessage","c":[-1]})", std::nullopt},
        {R"({"t":"RawMessage","c":[1.0]})", std::nullopt},
        {R"({"t":"RawMessage","c":"hi"})", std::nullopt},
        {R"({"t":"RemoveTrustedDevices","c":["hi",[1]]})", Data{Data::RemoveTrustedDevices{{{104, 105}, {1}}}}},
        // A byte buffer takes raw control characters and lone surrogates.
        {"{\"t\":\"RemoveTrustedDevices\",\"c\":[\"\x01\\ud800\"]}",
         Data{Data::RemoveTrustedDevices{{{1, 0xed, 0xa0, 0x80}}}}},
        {R"({"t":"RemoveTrustedDevices","c":"hi"})", std::nullopt},
        {R"({"t":"Options","c":{"a":"1","a":"2"}})", Data{Data::Options{OptionMap{{"a", "2"}}}}},
        {R"({"t":"Options","c":{"a":1}})", std::nullopt},
        {R"({"t":"Options","c":[]})", std::nullopt},
        // A skipped member must still follow the text rules.
        {"{\"t\":\"Close\",\"x\":\"\x01\"}", std::nullopt},
    });
}

TEST(DataJson, TuplesAndRecordVariants) {
    Data login;
    {
        // A Login whose fields are all default except id, which is set to the int32 minimum.
        Data::Login l;
        l.id = std::numeric_limits<std::int32_t>::min();
        login = l;
    }
    // The remaining Login members with their default values, so each text below differs only in
    // id, from_switch or an extra member.
    const std::string login_fields =
        R"("is_file_transfer":false,"is_view_camera":false,"is_terminal":false,"peer_id":"","name":"",)"
        R"("avatar":"","authorized":false,"port_forward":"","keyboard":false,"clipboard":false,"audio":false,)"
        R"("file":false,"file_transfer_enabled":false,"restart":false,"recording":false,"block_input":false)";
    const std::string ok = R"({"t":"Login","c":{"id":-2147483648,)" + login_fields + R"(,"from_switch":false}})";
    // Members in any order, plus an unknown member with nested content, are accepted.
    const std::string extra = R"({"t":"Login","c":{"x":{"y":[]},"from_switch":false,"id":-2147483648,)" + login_fields + "}}";
    // Without from_switch the record is refused, since every Login member is required.
    const std::string missing = R"({"t":"Login","c":{"id":-2147483648,)" + login_fields + "}}";
    // A repeated member is refused even though its last value would be valid.
    const std::string twice = R"({"t":"Login","c":{"id":1,"id":-2147483648,)" + login_fields + R"(,"from_switch":false}})";
    // An id one past the int32 maximum is refused.
    const std::string big = R"({"t":"Login","c":{"id":2147483648,)" + login_fields + R"(,"from_switch":false}})";
    // Records are read only from objects, so Login or ChatMessage given as an array is refused.
    // Tuples are read only from arrays of their exact length, so Config as an object, or with one
    // or three elements, is refused. A null InstallOption gives its default, but a null inside its
    // pair is refused. A result object needs exactly one of "Ok" or "Err", holding the right type.
    // FileBlockFromCM accepts and drops a "data" member but still needs conn_id.
    check_reads({
        {ok.c_str(), login},
        {extra.c_str(), login},
        {missing.c_str(), std::nullopt},
        {twice.c_str(), std::nullopt},
        {big.c_str(), std::nullopt},
        {R"({"t":"Login","c":[0,false,false,false,"","","",false,"",false,false,false,false,false,false,false,false,false]})",
         std::nullopt},
        {R"({"t":"ChatMessage","c":{"text":"a","text":"b"}})", std::nullopt},
        {R"({"t":"ChatMessage","c":["a"]})", std::nullopt},
        {R"({"t":"Config","c":["id"]})", std::nullopt},
        {R"({"t":"Config","c":["id",null,null]})", std::nullopt},
        {R"({"t":"Config","c":["id","v"]})", Data{Data::Config{"id", "v"}}},
        {R"({"t":"Config","c":{"name":"id"}})", std::nullopt},
        {R"({"t":"OnlineStatus","c":[5]})", std::nullopt},
        {R"({"t":"FileTransferLog","c":["a","b","c"]})", std::nullopt},
        {R"({"t":"InstallOption","c":null})", Data{Data::InstallOption{}}},
        {R"({"t":"InstallOption","c":["a",null]})", std::nullopt},
        {R"({"t":"ReadJobInitResult","c":{"id":1,"file_num":2,"include_hidden":true,"conn_id":3,"result":{"Ok":[1],"Err":"x"}}})",
         std::nullopt},
        {R"({"t":"ReadJobInitResult","c":{"id":1,"file_num":2,"include_hidden":true,"conn_id":3,"result":{}}})", std::nullopt},
        {R"({"t":"ReadJobInitResult","c":{"id":1,"file_num":2,"include_hidden":true,"conn_id":3,"result":"Ok"}})", std::nullopt},
        {R"({"t":"ReadJobInitResult","c":{"id":1,"file_num":2,"include_hidden":true,"conn_id":3,"result":{"Ok":"ab"}}})",
         std::nullopt},
        {R"({"t":"FileBlockFromCM","c":{"id":1,"file_num":2,"data":[1,2],"compressed":false,"conn_id":3}})",
         Data{Data::FileBlockFromCM{1, 2, {}, false, 3}}},
        {R"({"t":"FileBlockFromCM","c":{"id":1,"file_num":2,"compressed":false}})", std::nullopt},
        {R"({"t":"FileDigestFromCM","c":{"file_size":4,"last_modified":3,"conn_id":5,"is_resume":true,"file_num":2,"id":1}})",
         Data{Data::FileDigestFromCM{1, 2, 3, 4, true, 5}}},
    });
}

TEST(DataJson, NestedEnums) {
    // Nested enums take the envelope's forms: "t" and "c" in either order and with unknown
    // members, the [tag, content] array, and a one-key object for a named key. A repeated "t" or
    // missing content is refused.
    const Data key_down_alt = Data::Keyboard{DataKeyboard{DataKeyboard::KeyDown{NamedKey::Alt}}};
    // Refresh follows the same rules as Close in the envelope. Pointer buttons are read only by
    // exact name, as a string or a {"Left":null} object; a miscased name, a non-null member or a
    // number is refused. MoveTo needs exactly two integers.
    const Data refresh = Data::Mouse{DataMouse{DataMouse::Refresh{}}};
    // Privacy-mode states take the same forms; a lowercase name is refused, and so is a numeric
    // tag where the envelope's "t" came first.
    const Data off_by_peer = Data::PrivacyModeState{0, PrivacyModeState{PrivacyModeState::OffByPeer{}}, ""};
    // With the envelope's content held, FS position 6 reads as CancelWrite and 18 is refused; the
    // same 6 inside an envelope whose "t" came first is refused. WriteBlock's data accepts a text,
    // while SendConfirm refuses one. NewWrite's files must be name and size pairs, and total_size
    // may not be negative. offset_blk takes only integers from 0 to 4294967295.
    const Data cancel7 = Data::FS{FS{FS::CancelWrite{7}}};
    // Positions count from 0 and are range-checked: with "c" held, Keyboard 1 gives KeyDown and 5
    // is refused; Control 0 gives Resolution and -1 is refused; PrivacyModeState 1 gives OffByPeer
    // and 3 is refused. Cursor reads from a five-element array or from an object with all five
    // fields. Its floats may use exponents, but null or a value beyond float range is refused.
    check_reads({
        {R"({"t":"Keyboard","c":{"t":"KeyDown","c":"Alt"}})", key_down_alt},
        {R"({"t":"Keyboard","c":{"c":"Alt","t":"KeyDown"}})", key_down_alt},
        {R"({"t":"Keyboard","c":{"t":"KeyDown","x":[1,{}],"c":"Alt"}})", key_down_alt},
        {R"({"t":"Keyboard","c":["KeyDown","Alt"]})", key_down_alt},
        {R"({"t":"Keyboard","c":{"t":"KeyDown","c":{"Alt":null}}})", key_down_alt},
        {R"({"t":"Keyboard","c":{"t":"KeyDown","c":"Alt","t":"KeyUp"}})", std::nullopt},
        {R"({"t":"Keyboard","c":{"t":"KeyDown"}})", std::nullopt},
        // Positions as tags only inside content held because "c" came first.
        {R"({"c":{"t":1,"c":"Alt"},"t":"Keyboard"})", key_down_alt},
        {R"({"t":"Keyboard","c":{"t":1,"c":"Alt"}})", std::nullopt},
        {R"({"c":{"t":5,"c":"Alt"},"t":"Keyboard"})", std::nullopt},
        {R"({"c":["KeyDown","Alt"],"t":"Keyboard"})", key_down_alt},
        {R"({"c":[1,"Alt"],"t":"Keyboard"})", std::nullopt},
        {R"({"t":"Keyboard","c":{"c":{"t":1,"c":"Alt"},"t":"KeyDown"}})", std::nullopt},
        {R"({"c":{"c":{"t":0,"c":"Alt"},"t":1},"t":"FS"})", std::nullopt},
        {R"({"c":{"t":6,"c":{"id":7}},"t":"FS"})", cancel7},
        {R"({"t":"FS","c":{"c":{"id":7},"t":6}})", std::nullopt},
        {R"({"t":"FS","c":{"c":{"id":7},"t":"CancelWrite"}})", cancel7},
        {R"({"c":{"t":18,"c":{"id":7}},"t":"FS"})", std::nullopt},
        {R"({"c":{"t":0,"c":{"minx":1,"maxx":2,"miny":3,"maxy":4}},"t":"Control"})",
         Data{Data::Control{DataControl{DataControl::Resolution{1, 2, 3, 4}}}}},
        {R"({"c":{"t":-1,"c":{"minx":1,"maxx":2,"miny":3,"maxy":4}},"t":"Control"})", std::nullopt},
        {R"({"c":{"t":"Resolution","c":{"minx":1,"maxx":2,"miny":3,"maxy":4}},"t":"Control"})",
         Data{Data::Control{DataControl{DataControl::Resolution{1, 2, 3, 4}}}}},
        {R"({"c":[0,{"t":1},""],"t":"PrivacyModeState"})", off_by_peer},
        {R"({"c":[0,{"t":3},""],"t":"PrivacyModeState"})", std::nullopt},
        // Mouse
        {R"({"t":"Mouse","c":{"t":"Refresh"}})", refresh},
        {R"({"t":"Mouse","c":{"t":"Refresh","c":null}})", refresh},
        {R"({"t":"Mouse","c":{"t":{"Refresh":null}}})", refresh},
        {R"({"t":"Mouse","c":["Refresh",null]})", refresh},
        {R"({"t":"Mouse","c":{"t":"Refresh","c":0}})", std::nullopt},
        {R"({"t":"Mouse","c":{"t":"Refresh","c":{}}})", std::nullopt},
        {R"({"t":"Mouse","c":["Refresh"]})", std::nullopt},
        {R"({"t":"Mouse","c":{"t":"ScrollX"}})", std::nullopt},
        {R"({"t":"Mouse","c":{"t":"MoveTo","c":[1]}})", std::nullopt},
        {R"({"t":"Mouse","c":{"t":"MoveTo","c":[1,2,3]}})", std::nullopt},
        {R"({"t":"Mouse","c":{"t":"MoveTo","c":[1.0,2]}})", std::nullopt},
        {R"({"t":"Mouse","c":{"t":"Down","c":"left"}})", std::nullopt},
        {R"({"t":"Mouse","c":{"t":"Down","c":{"Left":null}}})", Data{Data::Mouse{DataMouse{DataMouse::Down{PointerButton::Left}}}}},
        {R"({"t":"Mouse","c":{"t":"Down","c":{"Left":0}}})", std::nullopt},
        {R"({"t":"Mouse","c":{"t":"Down","c":0}})", std::nullopt},
        // Control
        {R"({"t":"Control","c":{"t":"Resolution","c":[0,1,2,3]}})", std::nullopt},
        {R"({"t":"Control","c":{"t":"Resolution","c":{"maxy":4,"miny":3,"maxx":2,"minx":1,"z":null}}})",
         Data{Data::Control{DataControl{DataControl::Resolution{1, 2, 3, 4}}}}},
        {R"({"t":"Control","c":{"t":"Resolution","c":{"miny":3,"maxx":2,"minx":1}}})", std::nullopt},
        // Portable service
        {R"({"t":"DataPortableService","c":{"t":"ConnCount"}})",
         Data{Data::DataPortableService{DataPortableService{DataPortableService::ConnCount{}}}}},
        {R"({"t":"DataPortableService","c":{"t":"Key"}})", std::nullopt},
        {R"({"t":"DataPortableService","c":{"t":"CmShowElevation"}})", std::nullopt},
        {R"({"t":"DataPortableService","c":{"t":"Key","c":[256]}})", std::nullopt},
        {R"({"t":"DataPortableService","c":{"t":"Key","c":"AB"}})", std::nullopt},
        {R"({"t":"DataPortableService","c":{"t":"Key","c":[]}})",
         Data{Data::DataPortableService{DataPortableService{DataPortableService::Key{}}}}},
        {R"({"t":"DataPortableService","c":{"t":"Mouse","c":[[1],2,"s",4294967295,true,false]}})",
         Data{Data::DataPortableService{DataPortableService{DataPortableService::Mouse{{1}, 2, "s", 4294967295u, true, false}}}}},
        {R"({"t":"DataPortableService","c":{"t":"Mouse","c":[[1],2,"s",-1,true,false]}})", std::nullopt},
        {R"({"t":"DataPortableService","c":{"t":"Mouse","c":[[1],2,"s",4,true]}})", std::nullopt},
        // Privacy-mode state
        {R"({"t":"PrivacyModeState","c":[0,{"c":null,"t":"OffByPeer"},""]})", off_by_peer},
        {R"({"t":"PrivacyModeState","c":[0,{"t":{"OffByPeer":null}},""]})", off_by_peer},
        {R"({"t":"PrivacyModeState","c":[0,["OffByPeer",null],""]})", off_by_peer},
        {R"({"t":"PrivacyModeState","c":[0,{"t":"offbypeer"},""]})", std::nullopt},
        {R"({"t":"PrivacyModeState","c":[0,{"t":1},""]})", std::nullopt},
        {R"({"t":"PrivacyModeState","c":[0,[{"OffByPeer":null},null],""]})", std::nullopt},
        // Whiteboard
        {R"({"t":"Whiteboard","c":["",{"t":"Cursor"}]})", std::nullopt},
        {R"({"t":"Whiteboard","c":["",{"t":"Cursor","c":[1,2,3,4,"a"]}]})",
         Data{Data::Whiteboard{"", CustomEvent{CustomEvent::Cursor{Cursor{1, 2, 3, 4, "a"}}}}}},
        {R"({"t":"Whiteboard","c":["",{"t":"Cursor","c":[1,2,3,4]}]})", std::nullopt},
        {R"({"t":"Whiteboard","c":["",{"t":"Cursor","c":[1,2,3,4,"a",5]}]})", std::nullopt},
        {R"({"t":"Whiteboard","c":["",{"t":"Cursor","c":{"x":1,"y":2,"argb":3,"btns":4}}]})", std::nullopt},
        {R"({"t":"Whiteboard","c":["",{"t":"Cursor","c":{"t":7,"x":1e0,"y":-2.5e-1,"argb":3,"btns":4,"text":""}}]})",
         Data{Data::Whiteboard{"", CustomEvent{CustomEvent::Cursor{Cursor{1, -0.25f, 3, 4, ""}}}}}},
        {R"({"t":"Whiteboard","c":["",{"t":"Cursor","c":[null,2,3,4,"a"]}]})", std::nullopt},
        {R"({"t":"Whiteboard","c":["",{"t":"Cursor","c":[1e39,2,3,4,"a"]}]})", std::nullopt},
        {R"({"c":["",{"t":0,"c":[1,2,3,4,"a"]}],"t":"Whiteboard"})",
         Data{Data::Whiteboard{"", CustomEvent{CustomEvent::Cursor{Cursor{1, 2, 3, 4, "a"}}}}}},
        // FS
        {R"({"t":"FS","c":{"t":"CancelWrite"}})", std::nullopt},
        {R"({"t":"FS","c":{"t":"CancelWrite","c":[7]}})", std::nullopt},
        {R"({"t":"FS","c":{"t":{"CancelWrite":null},"c":{"id":7}}})", cancel7},
        {R"({"t":"FS","c":["CancelWrite",{"id":7}]})", cancel7},
        {R"({"t":"FS","c":["CancelWrite"]})", std::nullopt},
        {R"({"t":"FS","c":{"t":"cancelWrite","c":{"id":7}}})", std::nullopt},
        {R"({"t":"FS","c":{"t":"WriteBlock","c":{"id":1,"file_num":2,"data":"hi","compressed":false}}})",
         Data{Data::FS{FS{FS::WriteBlock{1, 2, {104, 105}, false}}}}},
        {R"({"t":"FS","c":{"t":"SendConfirm","c":"hi"}})", std::nullopt},
        {R"({"t":"FS","c":{"t":"NewWrite","c":{"path":"p","id":1,"file_num":0,"files":[["a",1,2]],"overwrite_detection":true,"total_size":1,"conn_id":1}}})",
         std::nullopt},
        {R"({"t":"FS","c":{"t":"NewWrite","c":{"path":"p","id":1,"file_num":0,"files":[{"a":1}],"overwrite_detection":true,"total_size":1,"conn_id":1}}})",
         std::nullopt},
        {R"({"t":"FS","c":{"t":"NewWrite","c":{"path":"p","id":1,"file_num":0,"files":[],"overwrite_detection":true,"total_size":-1,"conn_id":1}}})",
         std::nullopt},
        {R"({"t":"FS","c":{"t":"WriteOffset","c":{"id":1,"file_num":2,"offset_blk":4294967296}}})", std::nullopt},
        {R"({"t":"FS","c":{"t":"WriteOffset","c":{"id":1,"file_num":2,"offset_blk":-1}}})", std::nullopt},
        {R"({"t":"FS","c":{"t":"WriteOffset","c":{"id":1,"file_num":2,"offset_blk":3.0}}})", std::nullopt},
    });
}

TEST(DataJson, ConfigurationRecordsReadLeniently) {
    // Wraps a Config text and a Config2 text, the second defaulting to {}, in a SyncConfig
    // envelope.
    auto config_of = [](const char* cfg, const char* cfg2 = "{}") {
        return std::string(R"({"t":"SyncConfig","c":[)") + cfg + "," + cfg2 + "]}";
    };
    // The value expected for a pair of configs.
    auto sync = [](config::Config a, config::Config2 b) { return Data{Data::SyncConfig{std::pair{a, b}}}; };
    // Unknown members such as view_only are ignored.
    config::Config with_pw;
    with_pw.password = "p";
    // Used for two texts: there a fractional or out-of-range serial falls back to 0, while
    // nat_type 5 and the server are kept.
    config::Config2 nat5;
    nat5.nat_type = 5;
    nat5.rendezvous_server = "r";
    // A negative serial within range is kept as written.
    config::Config2 neg_serial;
    neg_serial.serial = -4;
    // A key pair must be two byte arrays; a single array, a byte over 255, or a text in place of
    // an array leaves key_pair at its default.
    config::Config kp;
    kp.key_pair = {{1, 2, 3}, {4}};
    // From a two-element array the first element fills id and the second enc_id; the rest keep
    // their defaults.
    config::Config arr2;
    arr2.id = "";
    arr2.enc_id = "e";
    // From a seven-element array, filled in member order: id, enc_id, password, salt, key_pair,
    // key_confirmed, keys_confirmed. Eight elements are refused.
    config::Config arr7;
    arr7.id = "i";
    arr7.enc_id = "e";
    arr7.password = "p";
    arr7.salt = "s";
    arr7.key_pair = {{1}, {2}};
    arr7.key_confirmed = true;
    arr7.keys_confirmed = {{"k", false}};
    // A repeated option key keeps its last value, "2".
    config::Config2 opts;
    opts.options = {{"a", "2"}};
    // An empty socks object gives a Socks5Server with every field empty, whereas null leaves socks
    // unset.
    config::Config2 empty_socks;
    empty_socks.socks = config::Socks5Server{};

    // The texts are kept in a vector so their c_str() pointers stay valid for the case table that
    // refers to them.
    const std::vector<std::string> texts = {
        config_of(R"({"password":"p","view_only":true})"),
        config_of(R"({"password":1,"password":"p"})"),
        config_of("{}", R"({"nat_type":"5","rendezvous_server":"r"})"),
        config_of("{}", R"({"nat_type":5,"serial":3.0,"rendezvous_server":"r"})"),
        config_of("{}", R"({"nat_type":5,"serial":2147483648,"rendezvous_server":"r"})"),
        config_of("{}", R"({"serial":-4})"),
        config_of(R"({"key_pair":[[1,2,3],[4]]})"),
        config_of(R"({"key_pair":[[1,2,3]]})"),
        config_of(R"({"key_pair":[[256],[4]]})"),
        config_of(R"({"key_pair":["ab",[4]]})"),
        config_of(R"({"keys_confirmed":{"k":1}})"),
        config_of("{}", R"({"options":[]})"),
        config_of("{}", R"({"options":{"a":"1","a":"2"}})"),
        config_of("{}", R"({"options":{"a":"1","b":2}})"),
        config_of("{}", R"({"socks":"x"})"),
        config_of("{}", R"({"socks":1})"),
        config_of("{}", R"({"socks":{}})"),
        config_of("{}", R"({"socks":null})"),
        config_of("{}", R"({"socks":{"proxy":"a","proxy":"b"}})"),
        config_of("{}", R"({"socks":["a","b","c","d"]})"),
        config_of(R"(["i","e","p","s",[[1],[2]],true,{"k":false}])"),
        config_of(R"(["","e"])"),
        config_of(R"(["","e",1,2,3,4,5,6])"),
        config_of(R"("id")"),
        config_of(R"({"password":"\u0001"})"),
        config_of("{\"password\":[\"\x01\"]}"),
        R"({"t":"SyncConfig","c":null})",
        R"({"t":"SyncConfig","c":[{}]})",
        R"({"t":"SyncConfig","c":[{},{},{}]})",
        R"({"t":"SyncConfig","c":[null,{}]})",
        R"({"t":"Socks","c":["p"]})",
        R"({"t":"Socks","c":{}})",
        R"({"t":"Socks","c":"p"})",
        R"({"t":"SocksWs","c":[null,"Y"]})",
        R"({"t":"SocksWs","c":[null,1]})",
        R"({"t":"SocksWs","c":[null]})",
        R"({"t":"SocksWs","c":[["p"],"Y"]})",
        R"({"t":"SocksWs","c":["p","Y"]})",
    };
    // A wrongly typed member drops back to its default, e.g. nat_type "5" or options with a
    // non-text value, which empties the whole map. Yet the whole message is refused for a repeated
    // member, a text or number as socks, a four-element socks array, a Config written as a bare
    // text, or a pair of the wrong length. Socks reads from an object or a one-element array;
    // SocksWs needs two elements, the first null or a socks array.
    std::vector<ReadCase> cases = {
        {texts[0].c_str(), sync(with_pw, {})},
        {texts[1].c_str(), std::nullopt},
        {texts[2].c_str(), sync({}, [] { config::Config2 c; c.rendezvous_server = "r"; return c; }())},
        {texts[3].c_str(), sync({}, nat5)},
        {texts[4].c_str(), sync({}, nat5)},
        {texts[5].c_str(), sync({}, neg_serial)},
        {texts[6].c_str(), sync(kp, {})},
        {texts[7].c_str(), sync({}, {})},
        {texts[8].c_str(), sync({}, {})},
        {texts[9].c_str(), sync({}, {})},
        {texts[10].c_str(), sync({}, {})},
        {texts[11].c_str(), sync({}, {})},
        {texts[12].c_str(), sync({}, opts)},
        {texts[13].c_str(), sync({}, {})},
        {texts[14].c_str(), std::nullopt},
        {texts[15].c_str(), std::nullopt},
        {texts[16].c_str(), sync({}, empty_socks)},
        {texts[17].c_str(), sync({}, {})},
        {texts[18].c_str(), std::nullopt},
        {texts[19].c_str(), std::nullopt},
        {texts[20].c_str(), sync(arr7, {})},
        {texts[21].c_str(), sync(arr2, {})},
        {texts[22].c_str(), std::nullopt},
        {texts[23].c_str(), std::nullopt},
        {texts[24].c_str(), sync([] { config::Config c; c.password = "\x01"; return c; }(), {})},
        // An unusable value still has to follow the text rules.
        {texts[25].c_str(), std::nullopt},
        {texts[26].c_str(), Data{Data::SyncConfig{}}},
        {texts[27].c_str(), std::nullopt},
        {texts[28].c_str(), std::nullopt},
        {texts[29].c_str(), std::nullopt},
        {texts[30].c_str(), Data{Data::Socks{socks("p")}}},
        {texts[31].c_str(), Data{Data::Socks{socks("")}}},
        {texts[32].c_str(), std::nullopt},
        {texts[33].c_str(), Data{Data::SocksWs{std::pair{std::optional<config::Socks5Server>{}, std::string("Y")}}}},
        {texts[34].c_str(), std::nullopt},
        {texts[35].c_str(), std::nullopt},
        {texts[36].c_str(), Data{Data::SocksWs{std::pair{std::optional{socks("p")}, std::string("Y")}}}},
        {texts[37].c_str(), std::nullopt},
    };
    check_reads(cases);

    // The same content reads the same whichever of "t" and "c" comes first.
    for (const std::string& t : texts) {
        // Skips any text that does not begin with the "t" member.
        if (t.rfind(R"({"t":")", 0) != 0) continue;
        // comma marks the start of ","c":", so the tag is everything between the opening brace and
        // it, e.g. "t":"Socks" from {"t":"Socks","c":"p"}.
        const std::size_t comma = t.find(",\"c\":");
        const std::string tag = t.substr(1, comma - 1);
        // The content runs from after the comma to just before the closing brace, so that example
        // gives "c":"p" and the swapped text {"c":"p","t":"Socks"}.
        const std::string content = t.substr(comma + 1, t.size() - comma - 2);
        const std::string swapped = "{" + content + "," + tag + "}";
        SCOPED_TRACE(swapped);
        auto a = Data::from_json(t);
        auto b = Data::from_json(swapped);
        // Both orders must be accepted or refused together, and give equal values when accepted.
        ASSERT_EQ(a.has_value(), b.has_value());
        if (a) {
            EXPECT_EQ(*a, *b);
        }
    }

    // A Config with an empty id leaves the member out.
    Data d = Data::SyncConfig{std::pair{config::Config{}, config::Config2{}}};
    // Default configs write empty texts, empty key arrays, zero numbers and an empty options map,
    // with an unset socks written as null.
    EXPECT_EQ(d.to_json(),
              R"({"t":"SyncConfig","c":[{"enc_id":"","password":"","salt":"","key_pair":[[],[]],"key_confirmed":false,)"
              R"("keys_confirmed":{}},{"rendezvous_server":"","nat_type":0,"serial":0,"unlock_pin":"",)"
              R"("trusted_devices":"","socks":null,"options":{}}]})");
}

TEST(DataJson, NestingLimit) {
    // Builds an envelope whose skipped member "x" holds n - 1 nested empty arrays, so the deepest
    // array sits at depth n; nested(3) gives {"t":"Close","x":[[]]}.
    auto nested = [](int levels) {
        // The envelope is level 1; the skipped member adds the rest.
        std::string s = R"({"t":"Close","x":)";
        for (int i = 1; i < levels; ++i) s += "[";
        for (int i = 1; i < levels; ++i) s += "]";
        return s + "}";
    };
    EXPECT_TRUE(Data::from_json(nested(126)).has_value());
    // Depth 127 is still read; depth 128 is refused.
    EXPECT_TRUE(Data::from_json(nested(127)).has_value());
    EXPECT_FALSE(Data::from_json(nested(128)).has_value());
    // A text made only of 100000 opening brackets is refused.
    EXPECT_FALSE(Data::from_json(std::string(100000, '[')).has_value());
}

}  // namespace
}  // namespace ipc
