/*
 * Creates input events and their sources, posts them through installed taps and records the
 * results for tests to read. All mutable data sits in one process-wide `State` behind a single
 * mutex: creation budgets, pointer location, keyboard flags, installed taps and the posted-event
 * log. Creation functions first consume a budget via `creation_allowed`, then stamp the event from
 * its source. `event_post` takes a snapshot of the matching taps under the lock, runs their
 * filters with no lock held, and appends one `PostedEvent` per post.
 */
#include "sys/cg_event.h"

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>

namespace sys {

namespace {

// Sizes `succeed_left`; it must equal the number of `Creation` enumerators, because each
// enumerator's value is used as an index.
constexpr std::size_t CREATION_KINDS = 5;

// Held through `shared_ptr` so that a post's snapshot keeps an entry alive. Removal only sets
// `removed`, so `tap_let_through` can still read the entry afterwards.
struct TapEntry {
    TapId id;
    TapLocation location;
    TapFilter filter;
    bool removed = false;                 // under State::mutex
    std::vector<EventData> let_through;   // under State::mutex
};

struct State {
    std::mutex mutex;
    // Successes left before creations of a kind fail; -1: never fail.
    std::array<int, CREATION_KINDS> succeed_left{-1, -1, -1, -1, -1};
    Point pointer;
    EventFlags keyboard_flags = 0;
    std::vector<PostedEvent> posted;
    std::vector<std::shared_ptr<TapEntry>> taps;  // in installation order
    TapId next_tap = 1;
};

// Deliberately leaked, so the state is never destroyed.
State& state() {
    static State* s = new State;  // sources and events may outlive static destruction
    return *s;
}

// Consumes one success from the kind's budget. With a budget of 2, the calls return true, true,
// then false on every later call until the budget is reset.
bool creation_allowed(Creation what) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    int& left = s.succeed_left[static_cast<std::size_t>(what)];
    if (left < 0) return true;
    if (left == 0) return false;
    --left;
    return true;
}

// A null source gives state `CombinedSession` and user data 0.
EventData from_source(EventSource* source, EventType type) {
    EventData d;
    d.type = type;
    d.fields[EventField::SourceStateId] =
        static_cast<std::int64_t>(source ? source->state() : EventSourceState::CombinedSession);
    d.fields[EventField::SourceUserData] = source ? source->user_data() : 0;
    return d;
}

Ref<Event> make(EventData d) { return Ref<Event>::adopt(new Event(std::move(d))); }

}  // namespace

std::int64_t EventData::field(EventField f) const {
    auto it = fields.find(f);
    return it == fields.end() ? 0 : it->second;
}

Ref<EventSource> event_source_create(EventSourceState state) {
    if (!creation_allowed(Creation::EventSource)) return nullptr;
    return Ref<EventSource>::adopt(new EventSource(state));
}

Ref<Event> event_create(EventSource* source) {
    if (!creation_allowed(Creation::Event)) return nullptr;
    EventData d = from_source(source, EventType::Null);
    d.location = pointer_location();
    return make(std::move(d));
}

Ref<Event> event_create_keyboard(EventSource* source, std::uint16_t keycode, bool key_down) {
    if (!creation_allowed(Creation::KeyboardEvent)) return nullptr;
    EventData d = from_source(source, key_down ? EventType::KeyDown : EventType::KeyUp);
    d.fields[EventField::KeyboardKeycode] = keycode;
    {
        auto& s = state();
        // Flags and pointer are read under one lock, so both values come from the same moment.
        std::lock_guard lock(s.mutex);
        d.flags = s.keyboard_flags;
        d.location = s.pointer;
    }
    return make(std::move(d));
}

Ref<Event> event_create_mouse(EventSource* source, EventType type, Point location,
                              std::uint32_t button) {
    if (!creation_allowed(Creation::MouseEvent)) return nullptr;
    EventData d = from_source(source, type);
    d.location = location;
    d.fields[EventField::MouseButtonNumber] = button;
    return make(std::move(d));
}

Ref<Event> event_create_scroll_wheel(EventSource* source, ScrollUnit unit,
                                     std::uint32_t wheel_count, std::int32_t wheel1,
                                     std::int32_t wheel2, std::int32_t wheel3) {
    // The count is checked before `creation_allowed`, so a bad count does not use up a success.
    // Delta fields beyond `wheel_count` stay unset and read as 0.
    if (wheel_count < 1 || wheel_count > 3) return nullptr;
    if (!creation_allowed(Creation::ScrollWheelEvent)) return nullptr;
    EventData d = from_source(source, EventType::ScrollWheel);
    d.location = pointer_location();
    d.wheel_count = wheel_count;
    d.fields[EventField::ScrollWheelIsContinuous] = unit == ScrollUnit::Pixel ? 1 : 0;
    d.fields[EventField::ScrollWheelDelta1] = wheel1;
    if (wheel_count >= 2) d.fields[EventField::ScrollWheelDelta2] = wheel2;
    if (wheel_count >= 3) d.fields[EventField::ScrollWheelDelta3] = wheel3;
    return make(std::move(d));
}

void event_post(TapLocation location, Event* event) {
    if (!event) return;
    auto& s = state();
    std::vector<std::shared_ptr<TapEntry>> taps;
    {
        // Taps are copied out so filters run with no lock held. A filter may therefore install or
        // remove taps, but that change only affects later posts.
        std::lock_guard lock(s.mutex);
        for (const auto& t : s.taps)
            if (!t->removed && t->location >= location) taps.push_back(t);
    }
    // A stable sort keeps installation order among taps of the same location, which gives the
    // order the header promises.
    std::stable_sort(taps.begin(), taps.end(),
                     [](const auto& a, const auto& b) { return a->location < b->location; });

    // `posted` is copied before any filter runs, so filter changes appear only in `delivered`.
    PostedEvent record{location, event->data(), std::nullopt};
    Ref<Event> current = Ref<Event>::retain(event);
    for (const auto& tap : taps) {
        current = tap->filter(std::move(current));
        // A filter that returns null drops the event; later taps are skipped and `delivered` stays
        // empty.
        if (!current) break;
        std::lock_guard lock(s.mutex);
        tap->let_through.push_back(current->data());
    }
    if (current) record.delivered = current->data();
    // Releases this function's reference before the lock is taken, so the release never happens
    // under the mutex.
    current.reset();
    std::lock_guard lock(s.mutex);
    s.posted.push_back(std::move(record));
}

std::vector<PostedEvent> posted_events() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.posted;
}

void clear_posted_events() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.posted.clear();
}

TapId install_event_tap(TapLocation location, TapFilter filter) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    auto entry = std::make_shared<TapEntry>();
    // Ids start at 1 and only grow, so an id is never reused.
    entry->id = s.next_tap++;
    entry->location = location;
    entry->filter = std::move(filter);
    s.taps.push_back(std::move(entry));
    return s.taps.back()->id;
}

// Marks the entry instead of erasing it; an unknown id does nothing.
void remove_event_tap(TapId id) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    for (auto& t : s.taps)
        if (t->id == id) t->removed = true;
}

// Returns an empty list for an unknown id.
std::vector<EventData> tap_let_through(TapId id) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    for (auto& t : s.taps)
        if (t->id == id) return t->let_through;
    return {};
}

// A negative `succeed_first` is clamped to 0, so the next creation fails. The old budget is saved
// so that nested scopes restore each other's budgets in order.
ScopedCreationFailure::ScopedCreationFailure(Creation what, int succeed_first) : what_(what) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    previous_ = std::exchange(s.succeed_left[static_cast<std::size_t>(what)],
                              std::max(succeed_first, 0));
}

ScopedCreationFailure::~ScopedCreationFailure() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.succeed_left[static_cast<std::size_t>(what_)] = previous_;
}

void set_pointer_location(Point p) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.pointer = p;
}

Point pointer_location() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.pointer;
}

void set_keyboard_flags(EventFlags flags) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.keyboard_flags = flags;
}

}  // namespace sys
