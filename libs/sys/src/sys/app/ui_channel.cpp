/*
 * Routes calls from the UI side to per-channel handlers and answers each call once. deliver looks
 * up the channel's handler and passes it a MethodResult that wraps the caller's reply handler with
 * a label of window, channel and method. Copies of a MethodResult share one State, so however many
 * copies a handler keeps, only the first answer reaches the caller. Calls toward the UI are only
 * recorded as "invoke".
 */
#include "sys/app/ui_channel.h"

#include <atomic>

#include "sys/main_queue.h"

namespace sys::ui {

using transcript::Json;

// A success with 42 gives {"result": 42}; an error gives {"error": {"code", "message",
// "details"}}; the marker gives {"not_implemented": true}.
Json to_json(const Reply& reply) {
    if (const Value* v = std::get_if<Value>(&reply)) return Json{{"result", to_json(*v)}};
    if (const MethodError* e = std::get_if<MethodError>(&reply))
        return Json{{"error", Json{{"code", e->code}, {"message", e->message}, {"details", to_json(e->details)}}}};
    return Json{{"not_implemented", true}};
}

// answered is atomic so that answers racing on different threads pick exactly one winner.
struct MethodResult::State {
    std::atomic<bool> answered{false};
    std::function<void(Reply)> deliver;
    Json label;
};

MethodResult::MethodResult(std::function<void(Reply)> deliver, Json label)
    : state_(std::make_shared<State>()) {
    state_->deliver = std::move(deliver);
    state_->label = std::move(label);
}

void MethodResult::operator()(Reply reply) const {
    // exchange returns the earlier value: the first answer sees false and goes on, each later one
    // sees true and only records the label.
    if (state_->answered.exchange(true)) {
        transcript::record("duplicate_reply", state_->label);
        return;
    }
    // An answer off the main thread is still delivered; it is only recorded.
    if (!MainQueue::is_main_thread()) transcript::record("reply_off_main_thread", state_->label);
    // The delivery runs once; let go of what it holds.
    auto deliver = std::move(state_->deliver);
    // An empty deliver function drops the reply.
    if (deliver) deliver(std::move(reply));
}

bool MethodResult::answered() const { return state_->answered.load(); }

void Messenger::set_method_call_handler(const std::string& channel, MethodCallHandler handler) {
    // Recorded before the change; "set" is false for a removal, and removing a channel that has no
    // handler changes nothing.
    transcript::record("channel_handler", {{"window", window_}, {"channel", channel}, {"set", static_cast<bool>(handler)}});
    if (handler)
        handlers_[channel] = std::move(handler);
    else
        handlers_.erase(channel);
}

void Messenger::deliver(const std::string& channel, MethodCall call, ReplyHandler on_reply) {
    Json label{{"window", window_}, {"channel", channel}, {"method", call.method}};
    MethodResult result(std::move(on_reply), std::move(label));
    auto it = handlers_.find(channel);
    if (it == handlers_.end()) {
        // Without a handler the caller is answered before deliver returns.
        result.not_implemented();
        return;
    }
    // A copy: the handler may replace itself while it runs.
    MethodCallHandler handler = it->second;
    // The handler may keep a copy of result and answer later; that copy keeps the shared State
    // alive.
    handler(call, result);
}

void Messenger::send_to_ui(std::string_view channel, const MethodCall& call) const {
    transcript::record("invoke", Json{{"window", window_},
                                      {"channel", channel},
                                      {"method", call.method},
                                      {"arguments", to_json(call.arguments)}});
}

}  // namespace sys::ui
