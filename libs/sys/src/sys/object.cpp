/*
 * Keeps the live-object counts behind Object. Each constructor adds one and each destructor
 * subtracts one, both to the total and to the object's kind, under one mutex. A kind whose count
 * reaches zero is erased, so the by-kind map holds only kinds with objects alive.
 */
#include "sys/object.h"

#include <mutex>

namespace sys {

namespace {

struct Counts {
    std::mutex mutex;
    std::map<std::string, long, std::less<>> by_kind;
    long total = 0;
};

Counts& counts() {
    static Counts* c = new Counts;  // objects may outlive static destruction
    return *c;
}

void count(std::string_view kind, long delta) {
    auto& c = counts();
    std::lock_guard lock(c.mutex);
    c.total += delta;
    auto it = c.by_kind.find(kind);
    // std::less<> lets find take the string_view directly; a std::string is built only when a kind
    // is first seen.
    if (it == c.by_kind.end()) it = c.by_kind.emplace(std::string(kind), 0).first;
    it->second += delta;
    if (it->second == 0) c.by_kind.erase(it);
}

}  // namespace

Object::Object(std::string_view kind) : kind_(kind) { count(kind_, 1); }
Object::~Object() { count(kind_, -1); }

long live_objects() {
    auto& c = counts();
    std::lock_guard lock(c.mutex);
    return c.total;
}

long live_objects(std::string_view kind) {
    auto& c = counts();
    std::lock_guard lock(c.mutex);
    auto it = c.by_kind.find(kind);
    // A kind never seen, or with none alive, reports 0.
    return it == c.by_kind.end() ? 0 : it->second;
}

std::map<std::string, long, std::less<>> live_objects_by_kind() {
    auto& c = counts();
    std::lock_guard lock(c.mutex);
    return c.by_kind;
}

}  // namespace sys
