// Native relative-mouse mode through the host channel: whole-point deltas
// with the fractions kept, observed (never swallowed) events, enabling and
// disabling in every state, and the platform's failures.
#include <gtest/gtest.h>

#include "app/macos/nimbrel_run.h"

namespace {

using namespace nimbrel_run;

// Both target window 1 with no arguments; their reply records carry their 1-based script line.
const std::string enable = call("enableNativeRelativeMouseMode");
const std::string disable = call("disableNativeRelativeMouseMode");

// The (dx, dy) pairs reported to a window's UI, in order.
std::vector<std::pair<int, int>> deltas(const Transcript& r, int window = 1) {
    // Besides collecting pairs, it fails the test on any invoke that is not a two-argument
    // onMouseDelta on the host channel, from whatever window.
    std::vector<std::pair<int, int>> out;
    for (const Json& i : r.of("invoke")) {
        EXPECT_EQ(i["method"], "onMouseDelta");
        EXPECT_EQ(i["channel"], kHost);
        EXPECT_EQ(i["arguments"].size(), 2u);
        // dx and dy are converted from JSON numbers to int.
        if (i["window"] == window) out.emplace_back(i["arguments"]["dx"], i["arguments"]["dy"]);
    }
    return out;
}

using Deltas = std::vector<std::pair<int, int>>;

TEST(RelativeMouse, ReportsWholePointsAndKeepsFractions) {
    struct Case {
        const char* name;
        // These follow the enable line that starts every script.
        std::vector<std::string> moves;
        // Each axis on its own: (2.5, -0.5) reports (2, 0) and keeps (0.5, -0.5); adding (0.5,
        // 0.5) gives (1.0, 0.0), so (1, 0) is reported.
        Deltas expected;
    };
    // Whole points are taken toward zero and the rest kept with its sign: 0.75 + 0.75 = 1.5
    // reports 1 and keeps 0.5, and 0.5 more reaches 1.0 for a second report; -0.75 twice reports
    // -1 and keeps -0.5. With nan and inf read as no movement, dy keeps 0.75, and the last move
    // brings it to 1.0. The huge case is clamped to plus and minus 2147483647, and the 0.5 after
    // it adds no report.
    const Case cases[] = {
        {"fraction carried", {mouse(0.75, 0), mouse(0.75, 0), mouse(0.5, 0)}, {{1, 0}, {1, 0}}},
        {"negative fraction keeps its sign", {mouse(-0.75, 0), mouse(-0.75, 0), mouse(-0.5, 0)}, {{-1, 0}, {-1, 0}}},
        {"each axis apart", {mouse(2.5, -0.5), mouse(0.5, 0.5)}, {{2, 0}, {1, 0}}},
        {"both axes", {mouse(1.25, -3.75)}, {{1, -3}}},
        {"zero deltas change nothing", {mouse(0.5, 0), mouse(0, 0), mouse(0.25, 0), mouse(0.25, 0)}, {{1, 0}}},
        {"dragged events count", {mouse(1, 0, "left_mouse_dragged"), mouse(1, 0, "right_mouse_dragged"),
                                  mouse(1, 0, "other_mouse_dragged")},
         {{1, 0}, {1, 0}, {1, 0}}},
        {"outside the mask", {mouse(5, 5, "left_mouse_down"), mouse(5, 5, "scroll_wheel")}, {}},
        // A delta that is not finite is no movement; a huge one is held to
        // what a report can carry.
        {"not finite",
         {op("mouse", {{"dx", "nan"}, {"dy", 0.75}}), op("mouse", {{"dx", "inf"}, {"dy", "-inf"}}),
          mouse(0.5, 0.25)},
         {{0, 1}}},
        {"huge", {mouse(1e300, -1e300), mouse(0.5, 0)}, {{2147483647, -2147483647}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Enable comes first so the mode is on before the first move.
        std::vector<std::string> script{enable};
        script.insert(script.end(), c.moves.begin(), c.moves.end());
        Transcript r = run(script);
        ASSERT_EQ(r.status, 0) << r.errors;
        EXPECT_EQ(deltas(r), c.expected);
        // Every event still reaches its window.
        for (const Json& e : r.of("event")) EXPECT_TRUE(e["delivered"].get<bool>());
        // One event record per move, moves outside the mask and non-finite ones included: the
        // monitor observes events without consuming them.
        EXPECT_EQ(r.of("event").size(), c.moves.size());
    }
}

TEST(RelativeMouse, EnableDissociatesAndInstallsOneMonitor) {
    // The moves before the enable and after the disable report nothing; only the middle one does.
    Transcript r = run({mouse(3, 4), enable, mouse(3, 4), disable, mouse(3, 4)});
    ASSERT_EQ(r.status, 0) << r.errors;
    // Enable dissociates before adding the monitor and answers last; disable removes the monitor
    // before reassociating, then answers.
    EXPECT_EQ(r.after_launch({"associate", "monitor_added", "monitor_removed", "reply", "invoke"}), records(R"([
        {"associate": {"connected": false, "result": 0}},
        {"monitor_added": {"mask": 134217952}},
        {"reply": {"line": 2, "method": "enableNativeRelativeMouseMode", "result": true}},
        {"invoke": {"window": 1, "channel": "org.nimbrel.nimbrel/host", "method": "onMouseDelta",
                    "arguments": {"dx": 3, "dy": 4}}},
        {"monitor_removed": {}},
        {"associate": {"connected": true, "result": 0}},
        {"reply": {"line": 4, "method": "disableNativeRelativeMouseMode", "result": true}}])"));
    // The successful path logs nothing.
    EXPECT_TRUE(r.of("nslog").empty());
}

TEST(RelativeMouse, EnableWhileOnSwitchesTheChannelAndKeepsFractions) {
    // The second enable names window 2 while the mode is on: no second monitor or dissociation,
    // reports move to window 2, and the 0.75 left from window 1 carries, so 0.75 + 0.75 reports
    // (1, 0) there.
    Transcript r = run({op("create_window"), enable, mouse(0.75, 0), call("enableNativeRelativeMouseMode", nullptr, 2),
                 mouse(0.75, 0)});
    ASSERT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(r.of("monitor_added").size(), 1u);
    EXPECT_EQ(r.of("associate").size(), 1u);
    EXPECT_EQ(deltas(r, 1), Deltas{});
    EXPECT_EQ(deltas(r, 2), (Deltas{{1, 0}}));
    // at(1) is the reply to the second enable.
    EXPECT_EQ(r.of("reply").at(1)["result"], true);
}

TEST(RelativeMouse, DisableWhileOffDoesNothingAndAnswersTrue) {
    // A disable while off answers true without reassociating or removing a monitor, both before
    // the first enable and right after a disable.
    Transcript r = run({disable, enable, disable, disable, mouse(2, 0)});
    ASSERT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(r.after_launch({"associate", "monitor_removed", "reply"}), records(R"([
        {"reply": {"line": 1, "method": "disableNativeRelativeMouseMode", "result": true}},
        {"associate": {"connected": false, "result": 0}},
        {"reply": {"line": 2, "method": "enableNativeRelativeMouseMode", "result": true}},
        {"monitor_removed": {}},
        {"associate": {"connected": true, "result": 0}},
        {"reply": {"line": 3, "method": "disableNativeRelativeMouseMode", "result": true}},
        {"reply": {"line": 4, "method": "disableNativeRelativeMouseMode", "result": true}}])"));
    EXPECT_TRUE(r.of("nslog").empty());
    EXPECT_TRUE(r.of("invoke").empty());
    // Re-enabling starts from zero.
    Transcript again = run({enable, mouse(0.75, 0), disable, enable, mouse(0.75, 0)});
    EXPECT_EQ(deltas(again), Deltas{});
}

TEST(RelativeMouse, FailuresToEnableLeaveTheModeOff) {
    struct Case {
        const char* name;
        std::string control;
        const char* expected;
    };
    // The control line comes first, so the enable meets the failure. When the monitor is refused,
    // the dissociation is undone with a reassociation before answering false.
    const Case cases[] = {
        {"dissociation fails", op("associate_errors", {{"codes", {1001}}}), R"([
            {"associate": {"connected": false, "result": 1001}},
            {"nslog": "[Nimbrel] Failed to dissociate mouse from cursor position: 1001"},
            {"reply": {"line": 2, "method": "enableNativeRelativeMouseMode", "result": false}}])"},
        {"monitor refused", op("monitor_creation", {{"fails", true}}), R"([
            {"associate": {"connected": false, "result": 0}},
            {"monitor_refused": {"mask": 134217952}},
            {"nslog": "[Nimbrel] Failed to create event monitor for relative mouse mode"},
            {"associate": {"connected": true, "result": 0}},
            {"reply": {"line": 2, "method": "enableNativeRelativeMouseMode", "result": false}}])"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Transcript r = run({c.control, enable, mouse(2, 2), disable});
        ASSERT_EQ(r.status, 0) << r.errors;
        auto records_until_disable = r.after_launch({"associate", "monitor_refused", "nslog", "reply"});
        // The mode stayed off, so the disable answers true; its reply is the last record.
        records_until_disable.pop_back();  // the disable's answer
        EXPECT_EQ(records_until_disable, records(c.expected));
        EXPECT_TRUE(r.of("invoke").empty());
        // No monitor was ever added, so none is removed, and the move reports nothing.
        EXPECT_TRUE(r.of("monitor_removed").empty());
    }
}

TEST(RelativeMouse, FailedReassociationIsRetriedOnceAfter50ms) {
    struct Case {
        const char* name;
        std::vector<int> codes;
        const char* expected;
    };
    const Case cases[] = {
        {"retry succeeds", {1004}, R"([
            {"associate": {"connected": true, "result": 1004}},
            {"nslog": "[Nimbrel] Failed to re-associate mouse with cursor position: 1004, scheduling retry..."},
            {"reply": {"line": 3, "method": "disableNativeRelativeMouseMode", "result": true}},
            {"advanced": {"line": 4}},
            {"advanced": {"line": 5}},
            {"associate": {"connected": true, "result": 0}},
            {"advanced": {"line": 6}}])"},
        {"retry fails", {1004, 1000}, R"([
            {"associate": {"connected": true, "result": 1004}},
            {"nslog": "[Nimbrel] Failed to re-associate mouse with cursor position: 1004, scheduling retry..."},
            {"reply": {"line": 3, "method": "disableNativeRelativeMouseMode", "result": true}},
            {"advanced": {"line": 4}},
            {"advanced": {"line": 5}},
            {"associate": {"connected": true, "result": 1000}},
            {"nslog": "[Nimbrel] Retry failed to re-associate mouse: 1000. Cursor may remain locked."},
            {"advanced": {"line": 6}}])"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Transcript r = run({enable, op("associate_errors", {{"codes", c.codes}}), disable,
                     op("advance", {{"seconds", 0.049}}), op("advance", {{"seconds", 0.001}}),
                     op("advance", {{"seconds", 10}})});
        ASSERT_EQ(r.status, 0) << r.errors;
        // The "advanced" records place the retry in time.
        auto got = r.after_launch({"associate", "nslog", "reply", "advanced"});
        // With this filter, the enable's dissociation and reply are the only records before the
        // control line.
        got.erase(got.begin(), got.begin() + 2);  // the enable
        EXPECT_EQ(got, records(c.expected));
    }
}

TEST(RelativeMouse, PendingRetryDoesNotUndoAReEnable) {
    // The disable's reassociation fails and schedules a retry, then enable dissociates again. At
    // 50 ms no associate record appears, the move reports a delta, and the cursor stays at (100,
    // 100).
    Transcript r = run({op("cursor", {{"x", 100}, {"y", 100}}), enable, op("associate_errors", {{"codes", {1004}}}),
                        disable, enable, op("advance", {{"seconds", 0.05}}), mouse(3, 4), call("bumpMouse", {0, 0})});
    ASSERT_EQ(r.status, 0) << r.errors;
    auto got = r.after_launch({"associate", "advanced", "invoke", "cursor_move"});
    // The first enable's dissociation and the disable's failed reassociation.
    got.erase(got.begin(), got.begin() + 2);  // the first enable and the failed disable
    // The mode stays on: the cursor does not follow the mouse.
    EXPECT_EQ(got, records(R"([
        {"associate": {"connected": false, "result": 0}},
        {"advanced": {"line": 6}},
        {"invoke": {"window": 1, "channel": "org.nimbrel.nimbrel/host", "method": "onMouseDelta",
                    "arguments": {"dx": 3, "dy": 4}}},
        {"cursor_move": {"display": 0, "x": 100.0, "y": 100.0}}])"));
}

}  // namespace
