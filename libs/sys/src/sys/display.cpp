/*
 * Simulates displays in memory, with one mutex-guarded `State` holding the online displays, the
 * registered callbacks and the injected failures. The public functions read and write per-display
 * records: a ColorSync baseline table, the current table, a capacity and optional read, write or
 * count overrides. The `control` functions let tests add, remove and reconfigure displays and arm
 * failures. `notify` calls the registered callbacks, either directly on the caller's thread or as
 * main-queue jobs, always with the lock released so callbacks can call back in.
 */
#include "sys/display.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <utility>

#include "sys/main_queue.h"

namespace sys::display {
namespace {

// `color_sync` is the baseline that restores copy back; `current` is what the display shows now. A
// `write_failures_left` with no value means every write fails while `write_error` is set. `writes`
// counts only successful writes.
struct Display {
    DisplayId id = 0;
    std::optional<std::string> uuid;
    std::uint32_t capacity = 0;
    Table color_sync;
    Table current;
    std::optional<std::uint32_t> reported_count;
    Error read_error = kSuccess;
    Error write_error = kSuccess;
    std::optional<int> write_failures_left;
    int writes = 0;
};

struct Registration {
    ReconfigurationCallback callback;
    void* user_info;
    // Equality over both members lets registration skip duplicates and removal match an exact
    // pair.
    bool operator==(const Registration&) const = default;
};

struct State {
    std::mutex mutex;
    std::vector<Display> online;  // list order
    std::vector<Registration> callbacks;
    control::Delivery delivery = control::Delivery::Caller;
    // Once the count reaches 0 it stays there, so every later listing call fails until the failure
    // is cleared or reset.
    std::optional<std::pair<Error, int>> listing_failure;  // error, calls left before it
    std::function<void(bool)> listing_hook;
    int color_sync_restores = 0;
};

State& STATE() {
    static State state;
    return state;
}

// The returned pointer points into the vector and is invalidated by any push or erase, so use it
// only while the lock is held.
Display* find(State& s, DisplayId id) {
    auto it = std::ranges::find(s.online, id, &Display::id);
    return it == s.online.end() ? nullptr : &*it;
}

}  // namespace

bool Table::black() const {
    // A table with empty channels also counts as black, because `all_of` is true on an empty
    // range.
    auto zero = [](const std::vector<float>& v) { return std::ranges::all_of(v, [](float f) { return f == 0.0f; }); };
    return zero(red) && zero(green) && zero(blue);
}

Error online_display_list(std::span<DisplayId> ids, std::uint32_t& count) {
    State& s = STATE();
    std::function<void(bool)> hook;
    {
        std::lock_guard lock(s.mutex);
        // The hook is copied under the lock and then called without it, so the hook can add or
        // remove displays without deadlocking.
        hook = s.listing_hook;
    }
    if (hook) hook(ids.data() == nullptr);
    std::lock_guard lock(s.mutex);
    // With `after` set to 2, two calls succeed and every call from the third on returns the error,
    // including count calls.
    if (s.listing_failure) {
        auto& [error, left] = *s.listing_failure;
        if (left == 0) return error;
        --left;
    }
    if (ids.data() == nullptr) {
        count = static_cast<std::uint32_t>(s.online.size());
        return kSuccess;
    }
    // A span too small for the list is filled to its size and `count` reports the number filled,
    // not the number of online displays.
    std::size_t n = std::min(ids.size(), s.online.size());
    for (std::size_t i = 0; i < n; ++i) ids[i] = s.online[i].id;
    count = static_cast<std::uint32_t>(n);
    return kSuccess;
}

std::optional<std::string> uuid_text(DisplayId display) {
    State& s = STATE();
    std::lock_guard lock(s.mutex);
    Display* d = find(s, display);
    if (d == nullptr) return std::nullopt;
    return d->uuid;
}

std::uint32_t gamma_table_capacity(DisplayId display) {
    State& s = STATE();
    std::lock_guard lock(s.mutex);
    Display* d = find(s, display);
    return d == nullptr ? 0 : d->capacity;
}

Error get_transfer_by_table(DisplayId display, std::uint32_t capacity, float* red, float* green, float* blue,
                            std::uint32_t& sample_count) {
    State& s = STATE();
    std::lock_guard lock(s.mutex);
    Display* d = find(s, display);
    if (d == nullptr) return kIllegalArgument;
    // An injected read error returns before any copying, so the caller's buffers are left
    // untouched.
    if (d->read_error != kSuccess) return d->read_error;
    std::size_t n = std::min<std::size_t>(capacity, d->current.size());
    std::copy_n(d->current.red.begin(), n, red);
    std::copy_n(d->current.green.begin(), n, green);
    std::copy_n(d->current.blue.begin(), n, blue);
    // An override lets a display report a count that differs from the entries copied. With
    // capacity 256, a 256-entry table and an override of 1024, it copies 256 entries and reports
    // 1024.
    sample_count = d->reported_count.value_or(static_cast<std::uint32_t>(n));
    return kSuccess;
}

Error set_transfer_by_table(DisplayId display, std::uint32_t size, const float* red, const float* green,
                            const float* blue) {
    State& s = STATE();
    std::lock_guard lock(s.mutex);
    Display* d = find(s, display);
    if (d == nullptr || size > d->capacity) return kIllegalArgument;
    // With `times` set to 2, two writes fail and later writes succeed even though `write_error` is
    // still set. With `times` set to 0, no write fails.
    if (d->write_error != kSuccess && d->write_failures_left.value_or(1) > 0) {
        if (d->write_failures_left) --*d->write_failures_left;
        return d->write_error;
    }
    d->current = Table{{red, red + size}, {green, green + size}, {blue, blue + size}};
    ++d->writes;
    return kSuccess;
}

void restore_color_sync_settings() {
    State& s = STATE();
    std::lock_guard lock(s.mutex);
    for (Display& d : s.online) d.current = d.color_sync;
    // The counter grows on every call, even when no display is online.
    ++s.color_sync_restores;
}

Error register_reconfiguration_callback(ReconfigurationCallback callback, void* user_info) {
    // A null callback is rejected before any state is touched.
    if (callback == nullptr) return kIllegalArgument;
    State& s = STATE();
    std::lock_guard lock(s.mutex);
    Registration r{callback, user_info};
    // Registering an existing pair again changes nothing and still returns success.
    if (std::ranges::find(s.callbacks, r) == s.callbacks.end()) s.callbacks.push_back(r);
    return kSuccess;
}

Error remove_reconfiguration_callback(ReconfigurationCallback callback, void* user_info) {
    State& s = STATE();
    std::lock_guard lock(s.mutex);
    std::erase(s.callbacks, Registration{callback, user_info});
    return kSuccess;
}

}  // namespace sys::display

namespace sys::display::control {
namespace {

template <class F>
void with_display(DisplayId id, F&& f) {
    State& s = STATE();
    std::lock_guard lock(s.mutex);
    if (Display* d = find(s, id)) f(*d);
}

}  // namespace

void reset() {
    State& s = STATE();
    std::lock_guard lock(s.mutex);
    s.online.clear();
    s.callbacks.clear();
    s.delivery = Delivery::Caller;
    s.listing_failure.reset();
    s.listing_hook = nullptr;
    s.color_sync_restores = 0;
}

Table color_sync_table(DisplayId id, std::uint32_t size) {
    Table t;
    t.red.resize(size);
    t.green.resize(size);
    t.blue.resize(size);
    // Ramps that differ per channel and per display, never reaching 0
    // past the first entry.
    float scale = 1.0f - static_cast<float>(id % 7) * 0.05f;
    for (std::uint32_t i = 0; i < size; ++i) {
        // A single-entry table gets x = 1, so its entry equals `scale`. For id 3 and size 256,
        // scale is 0.85, and entry 255 is 0.85 red, 0.765 green and 0.68 blue.
        float x = size > 1 ? static_cast<float>(i) / static_cast<float>(size - 1) : 1.0f;
        t.red[i] = x * scale;
        t.green[i] = x * scale * 0.9f;
        t.blue[i] = x * scale * 0.8f;
    }
    return t;
}

std::string default_uuid(DisplayId id) {
    char text[37];
    // The buffer holds 36 characters plus the terminator. Id 42 prints in hex in the first and
    // last groups: 0000002A-0000-4000-8000-00000000002A.
    std::snprintf(text, sizeof text, "%08X-0000-4000-8000-%012X", static_cast<unsigned>(id), static_cast<unsigned>(id));
    return text;
}

void set_delivery(Delivery delivery) {
    State& s = STATE();
    std::lock_guard lock(s.mutex);
    s.delivery = delivery;
}

void add_display(DisplayId id, std::uint32_t capacity, bool notify_now) {
    {
        State& s = STATE();
        std::lock_guard lock(s.mutex);
        Display d;
        d.id = id;
        d.uuid = default_uuid(id);
        d.capacity = capacity;
        d.color_sync = color_sync_table(id, capacity);
        d.current = d.color_sync;
        s.online.push_back(std::move(d));
    }
    // Notification happens after the lock is released, because `notify` takes the same lock and
    // callbacks may call into the display functions.
    if (notify_now) {
        notify(id, kBeginConfigurationFlag);
        notify(id, kAddFlag);
    }
}

void remove_display(DisplayId id, bool notify_now) {
    {
        State& s = STATE();
        std::lock_guard lock(s.mutex);
        // Removes every entry with this id. Notifications still go out when no entry matched.
        std::erase_if(s.online, [id](const Display& d) { return d.id == id; });
    }
    if (notify_now) {
        notify(id, kBeginConfigurationFlag);
        notify(id, kRemoveFlag);
    }
}

void change_mode(DisplayId id, bool undo) {
    notify(id, kBeginConfigurationFlag);
    // The table is restored between the begin and set-mode notices, so callbacks see a restored
    // table only at set-mode.
    if (undo) undo_blackout(id);
    notify(id, kSetModeFlag);
}

void undo_blackout(DisplayId id) {
    with_display(id, [](Display& d) { d.current = d.color_sync; });
}

void notify(DisplayId id, std::uint32_t flags) {
    std::vector<Registration> callbacks;
    Delivery delivery;
    {
        State& s = STATE();
        std::lock_guard lock(s.mutex);
        // The list is captured now, so main-queue jobs still call callbacks that were removed
        // after `notify` returned. Callbacks run in registration order.
        callbacks = s.callbacks;
        delivery = s.delivery;
    }
    auto call = [id, flags, callbacks = std::move(callbacks)] {
        for (const Registration& r : callbacks) r.callback(id, flags, r.user_info);
    };
    if (delivery == Delivery::MainQueue)
        MainQueue::instance().async(std::move(call));
    else
        call();
}

void set_uuid(DisplayId id, std::optional<std::string> uuid) {
    with_display(id, [&](Display& d) { d.uuid = std::move(uuid); });
}

void set_capacity(DisplayId id, std::uint32_t capacity) {
    with_display(id, [&](Display& d) { d.capacity = capacity; });
}

void set_reported_count(DisplayId id, std::optional<std::uint32_t> count) {
    with_display(id, [&](Display& d) { d.reported_count = count; });
}

void fail_reads(DisplayId id, Error error) {
    with_display(id, [&](Display& d) { d.read_error = error; });
}

void fail_writes(DisplayId id, Error error, std::optional<int> times) {
    with_display(id, [&](Display& d) {
        d.write_error = error;
        d.write_failures_left = times;
    });
}

void fail_listing(Error error, int after) {
    State& s = STATE();
    std::lock_guard lock(s.mutex);
    // Passing `kSuccess` clears any armed listing failure.
    if (error == kSuccess)
        s.listing_failure.reset();
    else
        s.listing_failure.emplace(error, after);
}

void set_listing_hook(std::function<void(bool)> hook) {
    State& s = STATE();
    std::lock_guard lock(s.mutex);
    s.listing_hook = std::move(hook);
}

Table current_table(DisplayId id) {
    Table t;
    with_display(id, [&](Display& d) { t = d.current; });
    return t;
}

std::size_t callback_count() {
    State& s = STATE();
    std::lock_guard lock(s.mutex);
    return s.callbacks.size();
}

int color_sync_restores() {
    State& s = STATE();
    std::lock_guard lock(s.mutex);
    return s.color_sync_restores;
}

int writes(DisplayId id) {
    int n = 0;
    with_display(id, [&](Display& d) { n = d.writes; });
    return n;
}

}  // namespace sys::display::control
