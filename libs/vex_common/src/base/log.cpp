#include "base/log.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <system_error>
#include <thread>
#include <shared_mutex>

namespace vlog {

namespace {

struct State {
    std::shared_mutex mutex;
    std::shared_ptr<Sink> sink;
    std::shared_ptr<const Filter> filter;
    std::vector<Capture*> captures;
    std::atomic<bool> active{false};  // a sink or a capture is present
};

State& state() {
    static State* s = new State;  // lives for the whole process, also during exit
    return *s;
}

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    return "TRACE";
}

void install(std::shared_ptr<Sink> sink, std::shared_ptr<const Filter> filter) {
    auto& s = state();
    std::unique_lock lock(s.mutex);
    s.sink = std::move(sink);
    s.filter = std::move(filter);
    s.active.store(s.sink != nullptr || !s.captures.empty(), std::memory_order_release);
}

bool enabled(Level level, std::string_view target) {
    auto& s = state();
    if (!s.active.load(std::memory_order_acquire)) return false;
    std::shared_lock lock(s.mutex);
    if (!s.captures.empty()) return true;
    if (!s.sink) return false;
    return !s.filter || s.filter->enabled(level, target);
}

static void dispatch(const Record& r) {
    auto& s = state();
    std::shared_lock lock(s.mutex);
    for (Capture* c : s.captures) c->add(r);
    if (s.sink && (!s.filter || s.filter->enabled(r.level, r.target))) s.sink->write(r);
}

// Source paths are made relative to the tree by the compiler's prefix map,
// but a compiler cache may hand the compiler paths relative to the build
// directory instead ("../../src/..."), which no map written for absolute
// paths matches: drop the leading "../" and "./" steps.
std::string_view tree_relative(std::string_view file) {
    for (;;) {
        if (file.starts_with("../")) file.remove_prefix(3);
        else if (file.starts_with("./")) file.remove_prefix(2);
        else return file;
    }
}

std::string source_position(std::string_view module, const std::source_location& at) {
    return fmt::format("{}:{}:{}:{}", module, tree_relative(at.file_name()), at.line(), at.column());
}

bool flush(std::chrono::milliseconds bound) {
    std::shared_ptr<Sink> sink;
    {
        auto& s = state();
        std::shared_lock lock(s.mutex);
        sink = s.sink;
    }
    if (!sink) return true;
    // A writer stuck on its disk must not hold up the caller (the process
    // may be about to end), so the flush runs on a thread of its own.
    struct Done {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
    };
    auto done = std::make_shared<Done>();
    try {
        std::thread([sink, done] {
            sink->flush();
            std::lock_guard lock(done->mutex);
            done->done = true;
            done->cv.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        sink->flush();
        return true;
    }
    std::unique_lock lock(done->mutex);
    return done->cv.wait_for(lock, bound, [&] { return done->done; });
}

void emit(Level level, std::string_view target, std::string_view message, const std::source_location& loc) {
    dispatch(Record{level, target, tree_relative(loc.file_name()), loc.line(), message});
}

void emit_unlocated(Level level, std::string_view target, std::string_view message) {
    dispatch(Record{level, target, {}, 0, message});
}

Capture::Capture() {
    auto& s = state();
    std::unique_lock lock(s.mutex);
    s.captures.push_back(this);
    s.active.store(true, std::memory_order_release);
}

Capture::~Capture() {
    auto& s = state();
    std::unique_lock lock(s.mutex);
    std::erase(s.captures, this);
    s.active.store(s.sink != nullptr || !s.captures.empty(), std::memory_order_release);
}

void Capture::add(const Record& r) {
    std::lock_guard lock(mutex_);
    records_.push_back({r.level, std::string(r.target), std::string(r.message), std::string(r.file), r.line});
}

std::vector<CapturedRecord> Capture::records() const {
    std::lock_guard lock(mutex_);
    return records_;
}

std::vector<std::string> Capture::messages(std::string_view target) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& r : records_)
        if (target.empty() || r.target == target) out.push_back(r.message);
    return out;
}

bool Capture::contains(std::string_view message) const {
    std::lock_guard lock(mutex_);
    return std::any_of(records_.begin(), records_.end(), [&](const auto& r) { return r.message == message; });
}

void Capture::clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
}

}  // namespace vlog
