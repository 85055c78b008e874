// The app runner's stand-ins in process: codec values and their JSON form,
// results answered once, messengers, local event monitors and capture
// authorisation answered off the calling thread.
#include <gtest/gtest.h>

#include <thread>

#include "sys/app/events.h"
#include "sys/app/media_capture.h"
#include "sys/app/transcript.h"
#include "sys/app/ui_channel.h"
#include "sys/app/ui_value.h"
#include "sys/main_queue.h"

namespace {

using sys::transcript::Json;
using namespace sys::ui;

// Each case pairs JSON text with the Value it must read as, then checks the reverse direction too,
// so 5 must read as Value(5) and 5.0 as Value(5.0).
TEST(UiValue, JsonFormKeepsKindsAndKeys) {
    struct Case {
        const char* json;
        Value value;
    };
    // Maps with text keys only use a plain JSON object; a map with a non-text key, or with a
    // repeated key as in the last case, uses {"$map": [[key, value], ...]}, a list of pairs that
    // keeps both "k" entries.
    const Case cases[] = {
        {"5", Value(5)},
        {"5.0", Value(5.0)},
        {"-0.5", Value(-0.5)},
        {R"("x")", Value("x")},
        {"null", Value()},
        {"[1,true,[]]", Value(List{Value(1), Value(true), Value(List{})})},
        {R"({"b":1,"a":2})", text_map({{"b", 1}, {"a", 2}})},
        {R"({"$map":[[1,"one"],["a",null]]})", Value(Map{{Value(1), Value("one")}, {Value("a"), Value()}})},
        {R"({"$map":[["k",1],["k",2]]})", Value(Map{{Value("k"), Value(1)}, {Value("k"), Value(2)}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        // from_json gives either a Value or an error text, and the assertion prints that text when
        // reading fails.
        auto read = from_json(Json::parse(c.json));
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(*read, c.value);
        // Writing the expected value must give the same JSON as the case text, so the form reads
        // and writes alike.
        EXPECT_EQ(to_json(c.value), Json::parse(c.json));
    }
}

// Refused shapes: an integer the codec cannot hold, a $map pair with one element, a $map that is
// not a list, and lists nested 200 deep.
TEST(UiValue, JsonFormRejectsWhatTheCodecCannotHold) {
    // 200 nested empty lists must be refused; the test fixes only that this depth fails, not where
    // the limit lies.
    std::string deep(200, '[');
    deep += std::string(200, ']');
    for (const char* bad : {"18446744073709551615", R"({"$map":[[1]]})", R"({"$map":3})"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(from_json(Json::parse(bad)));
    }
    EXPECT_FALSE(from_json(Json::parse(deep)));
}

// text_map yields null unless the value is a map whose keys are all text; find gives null for an
// absent key.
TEST(UiValue, TextMapNeedsEveryKeyToBeText) {
    Value mixed(Map{{Value("dx"), Value(1)}, {Value(2), Value(3)}});
    EXPECT_EQ(text_map(mixed), nullptr);
    EXPECT_EQ(text_map(Value(List{})), nullptr);
    // The same name with key/value pairs builds a text-keyed map Value.
    Value good = text_map({{"dx", 1}, {"dy", 2.0}});
    ASSERT_NE(text_map(good), nullptr);
    EXPECT_EQ(integer(find(*text_map(good), "dx")), 1);
    EXPECT_EQ(integer(find(*text_map(good), "dy")), std::nullopt);  // a double is no integer
    EXPECT_EQ(find(*text_map(good), "dz"), nullptr);
}

// A copy shares the answered-once state with its original, so one answer from either is delivered
// and any later one is dropped and logged.
TEST(MethodResult, AnswersOnceAndFlagsLateOrForeignAnswers) {
    sys::transcript::Capture capture;
    std::vector<Reply> delivered;
    MethodResult result([&](Reply r) { delivered.push_back(std::move(r)); }, Json{{"method", "m"}});
    MethodResult copy = result;
    // The copy answers first, so the original's later not_implemented is the duplicate that is
    // dropped.
    copy.success(1);
    result.not_implemented();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0], Reply(Value(1)));
    // Capture collects transcript entries by name; the duplicate_reply entry carries the Json
    // given to the constructor.
    EXPECT_EQ(capture.of("duplicate_reply"), (std::vector<Json>{Json{{"method", "m"}}}));

    MethodResult foreign([&](Reply r) { delivered.push_back(std::move(r)); }, Json{{"method", "f"}});
    // An answer from another thread is still delivered, but is also logged as
    // reply_off_main_thread.
    std::thread([&] { foreign.success(); }).join();
    EXPECT_EQ(delivered.size(), 2u);
    EXPECT_EQ(capture.of("reply_off_main_thread"), (std::vector<Json>{Json{{"method", "f"}}}));
}

TEST(Messenger, RoutesCallsByChannelAndAnswersNotImplementedWithoutHandler) {
    sys::transcript::Capture capture;
    auto messenger = std::make_shared<Messenger>();
    // The window number set here shows up in each invoke transcript entry, as window 3 below.
    messenger->set_window(3);
    MethodChannel channel("c", messenger);
    std::vector<std::string> seen;
    channel.set_method_call_handler([&](const MethodCall& call, const MethodResult& result) {
        seen.push_back(call.method);
        result.success(call.arguments);
    });
    std::vector<Reply> replies;
    auto keep = [&](Reply r) { replies.push_back(std::move(r)); };
    messenger->deliver("c", {"m", Value(7)}, keep);
    // No handler is set for channel "other", so its reply is NotImplemented and the handler for
    // "c" is not called.
    messenger->deliver("other", {"m", Value()}, keep);
    EXPECT_EQ(seen, std::vector<std::string>{"m"});
    EXPECT_EQ(replies, (std::vector<Reply>{Value(7), NotImplemented{}}));

    // Outgoing calls are logged as invoke, with window, channel, method and the arguments in their
    // JSON form.
    channel.invoke_method("out", text_map({{"dx", 1}}));
    EXPECT_EQ(capture.of("invoke"),
              std::vector<Json>{Json::parse(R"({"window":3,"channel":"c","method":"out","arguments":{"dx":1}})")});
    // shutdown removes the handlers set through its channels.
    messenger->shutdown();
    EXPECT_FALSE(messenger->has_handler("c"));
}

// Monitors run in install order, each only for types in its mask; one returning nullopt swallows
// the event, so later monitors are skipped and run_local_monitors returns empty, while a returned
// event is what the next monitor gets.
TEST(LocalMonitors, SeeTheirMaskInOrderUntilOneSwallows) {
    // Monitors are process-wide, so the registry is cleared at the start and the end.
    sys::NSEvent::reset_for_tests();
    std::vector<std::string> calls;
    auto moved = sys::NSEvent::add_local_monitor_for_events_matching_mask(
        sys::event_mask_for(sys::EventType::MouseMoved), [&](const sys::MouseEvent& e) {
            calls.push_back("moved");
            auto changed = e;
            changed.delta_x *= 2;
            // Returning a changed copy passes it on: delta_x 1 becomes 2 for later monitors and
            // the caller.
            return std::optional(changed);
        });
    auto swallow = sys::NSEvent::add_local_monitor_for_events_matching_mask(
        ~sys::EventMask{0}, [&](const sys::MouseEvent&) -> std::optional<sys::MouseEvent> {
            calls.push_back("swallow");
            return std::nullopt;
        });
    auto never = sys::NSEvent::add_local_monitor_for_events_matching_mask(~sys::EventMask{0}, [&](const sys::MouseEvent& e) {
        calls.push_back("never");
        return std::optional(e);
    });
    EXPECT_FALSE(sys::NSEvent::run_local_monitors({sys::EventType::MouseMoved, 1, 0, 1}));
    EXPECT_EQ(calls, (std::vector<std::string>{"moved", "swallow"}));

    calls.clear();
    sys::NSEvent::remove_monitor(swallow);
    // With swallow removed, the doubled delta_x passes through never unchanged and comes out as 2.
    auto out = sys::NSEvent::run_local_monitors({sys::EventType::MouseMoved, 1, 0, 1});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->delta_x, 2);
    // LeftMouseDown is outside moved's mask, so only never sees it.
    out = sys::NSEvent::run_local_monitors({sys::EventType::LeftMouseDown, 1, 0, 1});
    EXPECT_EQ(calls, (std::vector<std::string>{"moved", "never", "never"}));

    // While creation fails, adding a monitor returns null and the count stays at the two left,
    // moved and never.
    sys::NSEvent::fail_monitor_creation(true);
    EXPECT_EQ(sys::NSEvent::add_local_monitor_for_events_matching_mask(1, {}), nullptr);
    EXPECT_EQ(sys::NSEvent::installed_monitors(), 2u);
    sys::NSEvent::reset_for_tests();
}

// The access handler runs off the main thread, and the first answer settles the status per media
// type; a later request reports that settled answer instead of asking again.
TEST(CaptureAuthorisation, AnswersOnAnotherThreadAndSettlesTheStatus) {
    using sys::AVAuthorizationStatus;
    using sys::AVCaptureDevice;
    using sys::AVMediaType;
    AVCaptureDevice::reset_for_tests();
    // The next question to the user is answered as refused.
    AVCaptureDevice::set_user_answer(false);
    std::vector<std::pair<bool, bool>> answers;  // granted, on the main thread
    // The handler may run on another thread, so pushes to answers are locked.
    std::mutex m;
    auto handler = [&](bool granted) {
        std::lock_guard lock(m);
        answers.emplace_back(granted, sys::MainQueue::is_main_thread());
    };
    AVCaptureDevice::request_access_for_media_type(AVMediaType::Audio, handler);
    // Blocks until the pending answers have been handed out, so the status and answers are read
    // after the handler ran.
    AVCaptureDevice::wait_for_answers();
    EXPECT_EQ(AVCaptureDevice::authorization_status_for_media_type(AVMediaType::Audio), AVAuthorizationStatus::Denied);
    // Once decided, the user is not asked again.
    AVCaptureDevice::set_user_answer(true);
    AVCaptureDevice::request_access_for_media_type(AVMediaType::Audio, handler);
    AVCaptureDevice::wait_for_answers();
    // Both answers are refusals from off the main thread, though the user answer was switched to
    // true before the second request.
    EXPECT_EQ(answers, (std::vector<std::pair<bool, bool>>{{false, false}, {false, false}}));
    // Deciding Audio leaves Video undetermined: status is kept per media type.
    EXPECT_EQ(AVCaptureDevice::authorization_status_for_media_type(AVMediaType::Video),
              AVAuthorizationStatus::NotDetermined);
    AVCaptureDevice::reset_for_tests();
}

}  // namespace
