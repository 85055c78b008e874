/*
 * Plays a UI script of one JSON operation per line against the application on a virtual clock, or
 * serves the main queue on real time when there is no script. Script::parse turns each non-blank
 * line into an operation object or an error text and keeps its line number. Script::run launches
 * the app and hands each good line to Player::play, which checks every field before it touches the
 * application or platform state. A failing line gets a "script_error" record. After launch and
 * after every line, settle joins pending access answers and then drains the main queue, so each
 * line sees the effects of the one before.
 */
#include "sys/app/headless.h"

#include <fcntl.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string_view>

#include "base/fd.h"
#include "sys/app/media_capture.h"
#include "sys/app/screen.h"
#include "sys/app/ui_engine.h"
#include "sys/app/ui_plugins.h"
#include "sys/clock.h"
#include "sys/main_queue.h"

namespace sys::headless {

using transcript::Json;

// Passed on only: a long run must not keep every line in memory.
void TranscriptLog::add(std::string text, std::string) { transcript::record("nslog", std::move(text)); }

namespace {

using Status = std::expected<void, std::string>;
std::unexpected<std::string> bad(std::string message) { return std::unexpected(std::move(message)); }

// Time steps beyond this are a script error, not a wait.
constexpr double kMaxAdvanceSeconds = 1e6;

// Turns one parsed operation into calls on the application and the platform controls; line is the
// script line being played and is copied into "reply" and "advanced" records.
struct Player {
    Application& app;
    VirtualClock& clock;
    // Owned here so that a creation failure stays in force across lines until a later
    // event_creation line ends it.
    std::unique_ptr<ScopedCreationFailure> event_creation_fails;
    int line = 0;

    std::expected<int, std::string> integer(const Json& op, const char* key, int fallback) const {
        auto it = op.find(key);
        if (it == op.end()) return fallback;
        // The range check comes before get<int>, so a value too large for int is reported rather
        // than converted; a non-integer value also fails.
        if (!it->is_number_integer() || *it < -1'000'000 || *it > 1'000'000)
            return bad(std::string("\"") + key + "\" must be an integer");
        return it->get<int>();
    }

    // A number, or "nan", "inf", "-inf" for what JSON cannot write.
    std::expected<double, std::string> number(const Json& op, const char* key, double fallback) const {
        auto it = op.find(key);
        if (it == op.end()) return fallback;
        // Any JSON number is accepted, integers included; only the three named strings give
        // non-finite values, and any other string fails below.
        if (it->is_number()) return it->get<double>();
        if (it->is_string()) {
            const auto& s = it->get_ref<const std::string&>();
            if (s == "nan") return std::nan("");
            if (s == "inf") return HUGE_VAL;
            if (s == "-inf") return -HUGE_VAL;
        }
        return bad(std::string("\"") + key + "\" must be a number");
    }

    std::expected<bool, std::string> flag(const Json& op, const char* key) const {
        auto it = op.find(key);
        // Unlike integer and number, a flag has no fallback, so a missing key is an error.
        if (it == op.end() || !it->is_boolean()) return bad(std::string("\"") + key + "\" must be true or false");
        return it->get<bool>();
    }

    std::expected<std::string, std::string> text(const Json& op, const char* key) const {
        auto it = op.find(key);
        if (it == op.end() || !it->is_string()) return bad(std::string("\"") + key + "\" must be a text");
        return it->get<std::string>();
    }

    std::expected<std::shared_ptr<Window>, std::string> window(const Json& op) const {
        // A line without "window" addresses window 1.
        auto number = integer(op, "window", 1);
        if (!number) return std::unexpected(number.error());
        auto w = app.window_numbered(*number);
        if (!w) return bad("no window " + std::to_string(*number));
        return w;
    }

    Status call(const Json& op) {
        auto channel = text(op, "channel");
        if (!channel) return std::unexpected(channel.error());
        auto method = text(op, "method");
        if (!method) return std::unexpected(method.error());
        ui::Value arguments;
        // The arguments are optional; without them the call carries a default-constructed
        // ui::Value.
        if (auto it = op.find("arguments"); it != op.end()) {
            auto v = ui::from_json(*it);
            if (!v) return bad("\"arguments\": " + v.error());
            arguments = std::move(*v);
        }
        auto w = window(op);
        if (!w) return std::unexpected(w.error());
        const auto& controller = (*w)->content_view_controller();
        if (!controller) return bad("window " + std::to_string((*w)->number()) + " hosts no UI");
        // The label is copied into the callback because the reply may come after this line, when
        // line already holds a later number; the reply's own fields are merged over it.
        Json label{{"line", line}, {"method", *method}};
        controller->messenger()->deliver(*channel, ui::MethodCall{*method, std::move(arguments)},
                                         [label](ui::Reply reply) {
                                             Json record = label;
                                             record.update(ui::to_json(reply));
                                             transcript::record("reply", std::move(record));
                                         });
        return {};
    }

    Status mouse(const Json& op) {
        MouseEvent event;
        // Without "type" the event keeps MouseEvent's default type, MouseMoved.
        if (op.contains("type")) {
            auto name = text(op, "type");
            if (!name) return std::unexpected(name.error());
            auto type = event_type_named(*name);
            if (!type) return bad("unknown mouse event type \"" + *name + "\"");
            event.type = *type;
        }
        auto dx = number(op, "dx", 0);
        if (!dx) return std::unexpected(dx.error());
        auto dy = number(op, "dy", 0);
        if (!dy) return std::unexpected(dy.error());
        auto w = window(op);
        if (!w) return std::unexpected(w.error());
        // The event is filled only after dx, dy and window have all passed, so a bad line sends
        // nothing.
        event.delta_x = *dx;
        event.delta_y = *dy;
        event.window = (*w)->number();
        app.send_event(event);
        return {};
    }

    Status advance(const Json& op) {
        auto seconds = number(op, "seconds", 0);
        if (!seconds) return std::unexpected(seconds.error());
        // The test is negated so that NaN, which fails every comparison, is rejected along with
        // negative and too-large values, "inf" included. Example: 1.5 moves the clock by
        // 1,500,000,000 ns.
        if (!(*seconds >= 0 && *seconds <= kMaxAdvanceSeconds))
            return bad("\"seconds\" must be between 0 and 1e6");
        clock.advance(std::chrono::duration_cast<Nanos>(std::chrono::duration<double>(*seconds)));
        transcript::record("advanced", {{"line", line}});
        return {};
    }

    Status microphone(const Json& op) {
        std::optional<AVAuthorizationStatus> status;
        if (op.contains("status")) {
            auto name = text(op, "status");
            if (!name) return std::unexpected(name.error());
            // The text is matched against each status's transcript name; if none matches, status
            // stays empty and the line fails.
            for (auto s : {AVAuthorizationStatus::NotDetermined, AVAuthorizationStatus::Restricted,
                           AVAuthorizationStatus::Denied, AVAuthorizationStatus::Authorized})
                if (authorization_status_name(s) == *name) status = s;
            if (!status) return bad("unknown authorisation status \"" + *name + "\"");
        }
        std::optional<bool> grants;
        if (op.contains("user_grants")) {
            auto flag_value = flag(op, "user_grants");
            if (!flag_value) return std::unexpected(flag_value.error());
            grants = *flag_value;
        }
        // Applied only once the whole line is known to be good.
        if (status) AVCaptureDevice::set_authorization_status(AVMediaType::Audio, *status);
        if (grants) AVCaptureDevice::set_user_answer(*grants);
        return {};
    }

    Status screen(const Json& op) {
        auto it = op.find("frame");
        if (it == op.end()) return bad("\"frame\" is missing");
        // An explicit null means no screen, whereas a missing key is an error.
        if (it->is_null()) {
            set_first_screen_frame(std::nullopt);
            return {};
        }
        if (!it->is_array() || it->size() != 4 ||
            !std::all_of(it->begin(), it->end(), [](const Json& n) { return n.is_number(); }))
            return bad("\"frame\" must be [x, y, width, height] or null");
        set_first_screen_frame(Rect{(*it)[0].get<double>(), (*it)[1].get<double>(), (*it)[2].get<double>(),
                                    (*it)[3].get<double>()});
        return {};
    }

    Status cursor(const Json& op) {
        auto x = number(op, "x", 0);
        if (!x) return std::unexpected(x.error());
        auto y = number(op, "y", 0);
        if (!y) return std::unexpected(y.error());
        set_pointer_location({*x, *y});
        return {};
    }

    Status event_creation(const Json& op) {
        auto fails = flag(op, "fails");
        if (!fails) return std::unexpected(fails.error());
        // The old failure scope ends before a new one begins, so at most one is alive, and
        // "fails": false just ends it.
        event_creation_fails.reset();
        if (*fails) event_creation_fails = std::make_unique<ScopedCreationFailure>(Creation::Event);
        return {};
    }

    Status associate_errors(const Json& op) {
        auto it = op.find("codes");
        if (it == op.end() || !it->is_array()) return bad("\"codes\" must be a list of integers");
        std::vector<CGError> codes;
        for (const Json& c : *it) {
            // Each code must fit in 32 bits, and the whole list is checked before any of it is
            // passed on; the list replaces the pending failures rather than adding to them.
            if (!c.is_number_integer() || c < INT32_MIN || c > INT32_MAX)
                return bad("\"codes\" must be a list of integers");
            codes.push_back(c.get<CGError>());
        }
        fail_next_associations(std::move(codes));
        return {};
    }

    Status monitor_creation(const Json& op) {
        auto fails = flag(op, "fails");
        if (!fails) return std::unexpected(fails.error());
        NSEvent::fail_monitor_creation(*fails);
        return {};
    }

    Status view(const Json& op) {
        auto state = text(op, "state");
        if (!state) return std::unexpected(state.error());
        auto w = window(op);
        if (!w) return std::unexpected(w.error());
        const auto& controller = (*w)->content_view_controller();
        if (!controller) return bad("window " + std::to_string((*w)->number()) + " hosts no UI");
        // Only these three words are known; any other word fails the line without touching the
        // view.
        if (*state == "missing")
            controller->drop_view();
        else if (*state == "detached")
            controller->detach_view();
        else if (*state == "attached")
            controller->attach_to(*w);
        else
            return bad("unknown view state \"" + *state + "\"");
        return {};
    }

    Status play(const Json& op) {
        // parse lets through only objects whose "op" is a string, so this reference is valid for
        // every line that reaches play.
        const std::string& name = op["op"].get_ref<const std::string&>();
        if (name == "finish_launching") {
            // A second finish_launching line fails.
            if (app.finished_launching()) return bad("launch has finished already");
            app.finish_launching();
            return {};
        }
        if (name == "call") return call(op);
        if (name == "mouse") return mouse(op);
        if (name == "untitled_file") {
            app.open_untitled_file();
            return {};
        }
        if (name == "close_window") {
            auto w = window(op);
            if (!w) return std::unexpected(w.error());
            (*w)->close();
            return {};
        }
        if (name == "create_window") {
            ui::MultipleWindowsPlugin::create_window();
            return {};
        }
        if (name == "advance") return advance(op);
        if (name == "quit") {
            app.terminate(nullptr);
            return {};
        }
        if (name == "microphone") return microphone(op);
        if (name == "screen") return screen(op);
        if (name == "cursor") return cursor(op);
        if (name == "event_creation") return event_creation(op);
        if (name == "associate_errors") return associate_errors(op);
        if (name == "monitor_creation") return monitor_creation(op);
        if (name == "view") return view(op);
        return bad("unknown operation \"" + name + "\"");
    }
};

void script_error(int line, const std::string& message) {
    transcript::record("script_error", {{"line", line}, {"error", message}});
}

// Only a well-formed line counts, so a broken line that mentions finish_launching does not stop
// run from finishing the launch itself.
bool is_launch_marker(const std::expected<Json, std::string>& op) {
    return op && (*op)["op"] == "finish_launching";
}

}  // namespace

std::expected<std::optional<Script>, std::string> Script::from_environment() {
    const char* path = std::getenv("NIMBREL_UI_SCRIPT");
    if (path == nullptr || *path == '\0') return std::nullopt;
    // A folder opens; only reading it fails.
    vex::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    // errno is read right after open fails, before any other call can change it.
    auto text = fd ? vex::read_all(fd.get()) : vex::fail_errno(errno);
    if (!text) return std::unexpected(std::string("cannot read the UI script ") + path + ": " + text.error().text());
    return parse(*text);
}

Script Script::parse(std::string_view text) {
    Script script;
    int number = 0;
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // If the text has no final newline, the last line runs to the end and the rest of the text
        // is consumed.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        ++number;
        // A line made only of spaces, tabs and carriage returns is skipped and never reported.
        if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
        // Parsing without exceptions gives a discarded value for bad JSON instead of throwing.
        Json op = Json::parse(line, nullptr, false);
        if (op.is_discarded())
            script.lines_.push_back({number, std::unexpected("not JSON")});
        else if (!op.is_object() || !op.contains("op") || !op["op"].is_string())
            script.lines_.push_back({number, std::unexpected("not an operation: {\"op\": name, ...}")});
        else
            script.lines_.push_back({number, std::move(op)});
    }
    return script;
}

int Script::run(Application& app) {
    ScopedVirtualClock clock;
    // Log lines keep the real date.
    clock->set_wall(std::chrono::system_clock::now());
    Player player{app, *clock, nullptr};
    app.load_main_interface();
    app.order_front_loaded_windows();
    // Jobs queued while the windows load run before the implicit launch or the first line.
    settle();
    // When no good line is finish_launching, the launch finishes before the first line; otherwise
    // the script chooses the point.
    if (std::none_of(lines_.begin(), lines_.end(), [](const Line& l) { return is_launch_marker(l.op); })) {
        app.finish_launching();
        settle();
    }
    for (const Line& line : lines_) {
        // Once the app has terminated, for example through a quit line, the remaining lines are
        // neither played nor reported.
        if (app.terminated()) break;
        player.line = line.number;
        if (!line.op) {
            script_error(line.number, line.op.error());
            continue;
        }
        if (auto done = player.play(*line.op); !done) script_error(line.number, done.error());
        // Runs after a failed line too, so jobs queued earlier still run on time.
        settle();
    }
    // The status is 0 even when lines fail; failures show only in the transcript.
    return 0;
}

void settle() {
    // Joining the answer threads first means that whatever their handlers queued on the main queue
    // is present when the queue is drained.
    AVCaptureDevice::wait_for_answers();
    MainQueue::instance().run_until_idle();
}

int run_without_script(Application& app) {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    // Blocking the two signals on this thread keeps them pending instead of taking their default
    // action, so the loop can notice them and terminate the application in order.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    app.load_main_interface();
    app.order_front_loaded_windows();
    app.finish_launching();
    MainQueue& queue = MainQueue::instance();
    const timespec no_wait{};
    while (!app.terminated()) {
        queue.run_until_idle();
        // With a zero timeout, sigtimedwait only polls: it returns the number of a pending signal,
        // or fails at once when none is pending.
        if (sigtimedwait(&stop, nullptr, &no_wait) > 0) {
            app.terminate(nullptr);
            break;
        }
        // Sleeps until the next job is due, but no longer than 100 ms, so a signal is noticed
        // within about that time.
        queue.wait_until_due(std::chrono::milliseconds(100));
    }
    return 0;
}

}  // namespace sys::headless
