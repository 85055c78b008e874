// The host method channel, one headless run per case: each case plays a few
// script lines after launch and names the records it must leave, in order.
#include <gtest/gtest.h>

#include "app/macos/nimbrel_run.h"

namespace {

using namespace nimbrel_run;

// One scripted run: a trace name, the script lines, the record kinds to keep after launch, and the
// JSON those kept records must equal in order.
struct Case {
    const char* name;
    std::vector<std::string> script;
    // The lists point at string literals, so they stay valid while the test runs.
    std::initializer_list<std::string_view> kinds;
    const char* expected;  // JSON list of records
};

// Beyond the expected records, every case requires exit status 0 (printing standard error
// otherwise), no script error, no second reply to one call, and no reply off the main thread.
void check(const Case& c) {
    SCOPED_TRACE(c.name);
    Transcript r = run(c.script);
    ASSERT_EQ(r.status, 0) << r.errors;
    // after_launch keeps only the named kinds that follow launch, so plug-in and launch records do
    // not disturb the comparison.
    EXPECT_EQ(r.after_launch(c.kinds), records(c.expected));
    EXPECT_TRUE(r.of("script_error").empty());
    EXPECT_TRUE(r.of("duplicate_reply").empty());
    EXPECT_TRUE(r.of("reply_off_main_thread").empty());
}

TEST(HostChannel, SetWindowThemeTakesAnyArgumentsAndAlwaysAnswers) {
    const char* dark = R"([{"appearance": {"window": 1, "name": "NSAppearanceNameDarkAqua"}},
                           {"reply": {"line": 1, "method": "setWindowTheme", "result": null}}])";
    const char* light = R"([{"appearance": {"window": 1, "name": "NSAppearanceNameAqua"}},
                            {"reply": {"line": 1, "method": "setWindowTheme", "result": null}}])";
    const char* none = R"([{"reply": {"line": 2, "method": "setWindowTheme", "result": null}}])";
    const std::initializer_list<std::string_view> kinds{"appearance", "reply"};
    // Only exact text "light" gives light. Any other text, even "Light", gives dark. Every
    // argument without a text themeName gives light: an empty map, a number, no arguments, a list,
    // a bare text, or a map with a non-text key.
    const Case cases[] = {
        {"dark", {call("setWindowTheme", {{"themeName", "dark"}})}, kinds, dark},
        {"any other text is dark", {call("setWindowTheme", {{"themeName", "Light"}})}, kinds, dark},
        {"light", {call("setWindowTheme", {{"themeName", "light"}})}, kinds, light},
        {"empty map", {call("setWindowTheme", Json::object())}, kinds, light},
        {"number as theme", {call("setWindowTheme", {{"themeName", 5}})}, kinds, light},
        {"no arguments", {call("setWindowTheme")}, kinds, light},
        {"a list", {call("setWindowTheme", Json::array({"dark"}))}, kinds, light},
        {"a text", {call("setWindowTheme", "dark")}, kinds, light},
        {"keys not all text", {call("setWindowTheme", json(R"({"$map": [["themeName", "dark"], [1, 2]]})"))}, kinds,
         light},
        {"view missing", {op("view", {{"state", "missing"}}), call("setWindowTheme", {{"themeName", "dark"}})},
         kinds, none},
        {"view not in a window",
         {op("view", {{"state", "detached"}}), call("setWindowTheme", {{"themeName", "dark"}})}, kinds, none},
        {"further window changes itself only",
         {op("create_window"), call("setWindowTheme", {{"themeName", "dark"}}, 2)}, kinds,
         R"([{"appearance": {"window": 2, "name": "NSAppearanceNameDarkAqua"}},
             {"reply": {"line": 2, "method": "setWindowTheme", "result": null}}])"},
    };
    // Each case is its own run, so no theme carries over from one case to the next.
    for (const Case& c : cases) check(c);
}

TEST(HostChannel, TerminateNamesTheMainWindowFromEveryWindow) {
    const Case cases[] = {
        {"main window", {call("terminate"), call("canRecordAudio")}, {"terminate", "reply"},
         R"([{"terminate": {"sender": 1, "cancelled": false}},
             {"reply": {"line": 1, "method": "terminate", "result": null}}])"},
        {"further window", {op("create_window"), call("terminate", nullptr, 2)}, {"terminate", "reply"},
         R"([{"terminate": {"sender": 1, "cancelled": false}},
             {"reply": {"line": 2, "method": "terminate", "result": null}}])"},
    };
    for (const Case& c : cases) check(c);
}

TEST(HostChannel, CanRecordAudioMapsEveryStatus) {
    // Denied and restricted both map to -1, not determined to 0, and authorized to 1.
    const std::pair<const char*, int> statuses[] = {
        {"not_determined", 0}, {"authorized", 1}, {"denied", -1}, {"restricted", -1}};
    for (const auto& [status, answer] : statuses) {
        SCOPED_TRACE(status);
        Transcript r = run({op("microphone", {{"status", status}}), call("canRecordAudio")});
        ASSERT_EQ(r.status, 0) << r.errors;
        EXPECT_EQ(r.of("reply"), std::vector<Json>{Json({{"line", 2}, {"method", "canRecordAudio"}, {"result", answer}})});
    }
}

TEST(HostChannel, RequestRecordAudioIsAnsweredLaterOnTheMainThread) {
    const std::initializer_list<std::string_view> kinds{"access_request", "access_answer", "reply"};
    // In all three cases the access answer arrives off the main thread, while check still requires
    // the reply on it. After a refusal the status reads -1; after a grant it reads 1. An already
    // restricted status is not asked again and is answered false.
    const Case cases[] = {
        {"user refuses, then the status is denied",
         {op("microphone", {{"user_grants", false}}), call("requestRecordAudio"), call("canRecordAudio")}, kinds,
         R"([{"access_request": {"asked": true, "granted": false}},
             {"access_answer": {"granted": false, "main_thread": false}},
             {"reply": {"line": 2, "method": "requestRecordAudio", "result": false}},
             {"reply": {"line": 3, "method": "canRecordAudio", "result": -1}}])"},
        {"user grants", {call("requestRecordAudio"), call("canRecordAudio")}, kinds,
         R"([{"access_request": {"asked": true, "granted": true}},
             {"access_answer": {"granted": true, "main_thread": false}},
             {"reply": {"line": 1, "method": "requestRecordAudio", "result": true}},
             {"reply": {"line": 2, "method": "canRecordAudio", "result": 1}}])"},
        {"already restricted: not asked",
         {op("microphone", {{"status", "restricted"}}), call("requestRecordAudio")}, kinds,
         R"([{"access_request": {"asked": false, "granted": false}},
             {"access_answer": {"granted": false, "main_thread": false}},
             {"reply": {"line": 2, "method": "requestRecordAudio", "result": false}}])"},
    };
    for (const Case& c : cases) check(c);
}

TEST(HostChannel, BumpMouseMovesByTheGivenOffsets) {
    const std::initializer_list<std::string_view> kinds{"cursor_move", "associate", "reply"};
    // Builds the three records expected after a move to (x, y), serialised so they fit the text
    // table below.
    auto moved = [](double x, double y) {
        return Json::array({{{"cursor_move", {{"display", 0}, {"x", x}, {"y", y}}}},
                            {{"associate", {{"connected", true}, {"result", 0}}}},
                            {{"reply", {{"line", 2}, {"method", "bumpMouse"}, {"result", true}}}}})
            .dump();
    };
    const std::string cursor = op("cursor", {{"x", 100}, {"y", 200}});
    // Only integer offsets count. Given dx 5.0 and dy "7", nothing moves. A list gives dx then dy
    // and ignores any third entry. In ["3", 4] only 4 applies, giving y 204. A text, no arguments,
    // or a map with a non-text key all leave the cursor at (100, 200), yet each still replies
    // true.
    const std::string cases_json[][2] = {
        {call("bumpMouse", {{"dx", 5}}), moved(105, 200)},
        {call("bumpMouse", {{"dx", 5}, {"dy", 7}}), moved(105, 207)},
        {call("bumpMouse", {{"dx", 5.0}, {"dy", "7"}}), moved(100, 200)},
        {call("bumpMouse", Json::array({3})), moved(103, 200)},
        {call("bumpMouse", Json::array({3, -2})), moved(103, 198)},
        {call("bumpMouse", Json::array({3, -2, 9})), moved(103, 198)},
        {call("bumpMouse", Json::array()), moved(100, 200)},
        {call("bumpMouse", Json::array({"3", 4})), moved(100, 204)},
        {call("bumpMouse", "text"), moved(100, 200)},
        {call("bumpMouse"), moved(100, 200)},
        {call("bumpMouse", json(R"({"$map": [["dx", 5], [2, 3]]})")), moved(100, 200)},
    };
    // The Case needs raw pointers, so the line and the expected text must stay alive until check
    // returns.
    for (const auto& [line, expected] : cases_json) {
        std::string text = expected;
        check(Case{line.c_str(), {cursor, line}, kinds, text.c_str()});
    }
}

TEST(HostChannel, BumpMouseWithoutAnEventUsesTheScreenOrAnswersFalse) {
    const std::initializer_list<std::string_view> kinds{"cursor_move", "associate", "reply"};
    // With a 1920 by 1080 screen, a cursor at (100, 200) moved by (1, 1) ends at (101, 201).
    // Without both a screen and an event, nothing moves and the reply is false. Without a screen
    // but with an event, the move starts from (0, 0). In relative mode, the detach is recorded
    // before the move, and the reply kind is not kept.
    const Case cases[] = {
        // AppKit's location is flipped against the first screen's height and back.
        {"no event, a screen",
         {op("screen", {{"frame", {0, 0, 1920, 1080}}}), op("cursor", {{"x", 100}, {"y", 200}}),
          op("event_creation", {{"fails", true}}), call("bumpMouse", {{"dx", 1}, {"dy", 1}})},
         kinds,
         R"([{"cursor_move": {"display": 0, "x": 101.0, "y": 201.0}},
             {"associate": {"connected": true, "result": 0}},
             {"reply": {"line": 4, "method": "bumpMouse", "result": true}}])"},
        {"no event, no screen",
         {op("screen", {{"frame", nullptr}}), op("event_creation", {{"fails", true}}),
          call("bumpMouse", {{"dx", 1}})},
         kinds, R"([{"reply": {"line": 3, "method": "bumpMouse", "result": false}}])"},
        {"no screen but an event",
         {op("screen", {{"frame", nullptr}}), call("bumpMouse", {{"dx", 1}})}, kinds,
         R"([{"cursor_move": {"display": 0, "x": 1.0, "y": 0.0}},
             {"associate": {"connected": true, "result": 0}},
             {"reply": {"line": 2, "method": "bumpMouse", "result": true}}])"},
        // In relative mode the mouse stays detached.
        {"relative mode on",
         {call("enableNativeRelativeMouseMode"), call("bumpMouse", {{"dy", 4}})}, {"cursor_move", "associate"},
         R"([{"associate": {"connected": false, "result": 0}},
             {"cursor_move": {"display": 0, "x": 0.0, "y": 4.0}}])"},
    };
    for (const Case& c : cases) check(c);
}

// The methods that read no arguments answer alike whatever shape they come in.
TEST(HostChannel, MethodsThatReadNoArgumentsIgnoreTheirShape) {
    // Default answers: an undetermined microphone reads 0, while the request and both
    // relative-mode switches answer true.
    const std::pair<const char*, Json> answers[] = {
        {"canRecordAudio", 0},
        {"requestRecordAudio", true},
        {"enableNativeRelativeMouseMode", true},
        {"disableNativeRelativeMouseMode", true},
        {"terminate", nullptr},  // last: the run ends with it
    };
    const std::pair<const char*, Json> shapes[] = {
        {"none", nullptr},
        {"map", {{"themeName", "dark"}, {"dx", 5}, {"granted", false}}},
        {"list", Json::array({1, "two"})},
        {"text", "dark"},
        {"number", 7},
    };
    // One run per shape, each calling all five methods with the same arguments.
    for (const auto& [shape, arguments] : shapes) {
        SCOPED_TRACE(shape);
        std::vector<std::string> script;
        std::vector<Json> replies;
        for (const auto& [method, answer] : answers) {
            script.push_back(call(method, arguments));
            replies.push_back({{"reply", {{"line", script.size()}, {"method", method}, {"result", answer}}}});
        }
        Transcript r = run(script);
        ASSERT_EQ(r.status, 0) << r.errors;
        EXPECT_EQ(r.after_launch({"reply"}), replies);
        EXPECT_EQ(r.of("terminate"), std::vector<Json>{json(R"({"sender": 1, "cancelled": false})")});
        // Within one run, only the first requestRecordAudio asks, and enabling then disabling
        // relative mode adds and removes one monitor.
        EXPECT_EQ(r.of("access_request").size(), 1u);
        EXPECT_EQ(r.of("monitor_added").size(), 1u);
        EXPECT_EQ(r.of("monitor_removed").size(), 1u);
        EXPECT_TRUE(r.of("script_error").empty());
        EXPECT_TRUE(r.of("duplicate_reply").empty());
        EXPECT_TRUE(r.of("reply_off_main_thread").empty());
    }
}

TEST(HostChannel, UnknownMethodsAndChannelsGetTheNotImplementedMarker) {
    // Method names match case-sensitively, so "setwindowtheme" is unknown. A call on a channel
    // other than the host channel gets the marker, and the terminate kind stays empty, so that
    // terminate never ran.
    const Case cases[] = {
        {"unknown method", {call("setwindowtheme")}, {"reply"},
         R"([{"reply": {"line": 1, "method": "setwindowtheme", "not_implemented": true}}])"},
        {"no handler on that channel",
         {op("call", {{"channel", "org.nimbrel.nimbrel/other"}, {"method", "terminate"}})}, {"reply", "terminate"},
         R"([{"reply": {"line": 1, "method": "terminate", "not_implemented": true}}])"},
    };
    for (const Case& c : cases) check(c);
}

}  // namespace
