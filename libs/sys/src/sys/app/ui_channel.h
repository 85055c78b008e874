// The UI toolkit's messaging: a messenger per hosted UI, named method
// channels on it with one call handler each, and results that answer a call
// once. There is no UI on Linux: calls from the UI side come from the
// headless run's script, and what the native side sends to the UI goes to
// the transcript.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "sys/app/ui_value.h"

namespace sys::ui {

struct MethodCall {
    std::string method;
    Value arguments;
};

// The toolkit's not-implemented marker.
struct NotImplemented {
    friend bool operator==(NotImplemented, NotImplemented) = default;
};
struct MethodError {
    std::string code;
    std::string message;
    Value details;
    friend bool operator==(const MethodError&, const MethodError&) = default;
};
// What a call is answered with: a value (null for an empty success), an
// error, or the not-implemented marker.
using Reply = std::variant<Value, MethodError, NotImplemented>;

transcript::Json to_json(const Reply& reply);

// Answers one call. Copies share the call: the first answer is delivered,
// later ones are dropped (and show in the transcript as "duplicate_reply").
// An answer given off the main thread shows as "reply_off_main_thread".
class MethodResult {
public:
    MethodResult(std::function<void(Reply)> deliver, transcript::Json label);

    void operator()(Reply reply) const;
    void success(Value value = {}) const { (*this)(Reply(std::move(value))); }
    void not_implemented() const { (*this)(Reply(NotImplemented{})); }
    bool answered() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

using MethodCallHandler = std::function<void(const MethodCall&, const MethodResult&)>;

// The messenger of one hosted UI (one view controller).
class Messenger {
public:
    using ReplyHandler = std::function<void(Reply)>;

    // The window whose UI this messenger serves, for the transcript (0: none).
    void set_window(int number) { window_ = number; }
    int window() const { return window_; }

    // One handler per channel name; an empty handler removes it.
    void set_method_call_handler(const std::string& channel, MethodCallHandler handler);
    bool has_handler(const std::string& channel) const { return handlers_.contains(channel); }

    // A call from the UI side. Without a handler on `channel` the UI sees the
    // not-implemented marker, as for a plug-in that is missing.
    void deliver(const std::string& channel, MethodCall call, ReplyHandler on_reply);

    // A call from the native side to the UI, not waiting for an answer.
    void send_to_ui(std::string_view channel, const MethodCall& call) const;

    // Drops every handler (the engine is going away); breaks the reference
    // cycles that handlers holding their own channel make.
    void shutdown() { handlers_.clear(); }

private:
    int window_ = 0;
    std::map<std::string, MethodCallHandler, std::less<>> handlers_;
};

// A named method channel on a messenger.
class MethodChannel {
public:
    MethodChannel(std::string name, std::shared_ptr<Messenger> messenger)
        : name_(std::move(name)), messenger_(std::move(messenger)) {}

    const std::string& name() const { return name_; }
    const std::shared_ptr<Messenger>& messenger() const { return messenger_; }

    void set_method_call_handler(MethodCallHandler handler) {
        messenger_->set_method_call_handler(name_, std::move(handler));
    }
    void invoke_method(std::string method, Value arguments) const {
        messenger_->send_to_ui(name_, MethodCall{std::move(method), std::move(arguments)});
    }

private:
    std::string name_;
    std::shared_ptr<Messenger> messenger_;
};

}  // namespace sys::ui
