// Platform objects of the stand-ins (event sources, events, input sources,
// taps): reference counted like the platform's own objects, and counted per
// kind while alive, so tests can assert that an operation leaves none behind.
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace sys {

// Base of every counted platform object. Created with one reference held by
// its creator; destroyed when the last reference is released.
class Object {
public:
    // `kind` names the object's kind in the live counts; it must outlive the
    // object (a string literal).
    explicit Object(std::string_view kind);
    virtual ~Object();
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    void retain() const { refs_.fetch_add(1, std::memory_order_relaxed); }
    void release() const {
        if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }
    long retain_count() const { return refs_.load(std::memory_order_acquire); }
    std::string_view kind() const { return kind_; }

private:
    mutable std::atomic<long> refs_{1};
    std::string_view kind_;
};

// Holds one reference. Copying retains, destruction releases: a `Ref` passed
// by value is a reference whose ownership passes to the callee.
template <class T>
class Ref {
public:
    Ref() = default;
    Ref(std::nullptr_t) {}
    // Takes over the creator's reference of a new object.
    static Ref adopt(T* p) { Ref r; r.p_ = p; return r; }
    // Retains an object held elsewhere.
    static Ref retain(T* p) {
        if (p) p->retain();
        return adopt(p);
    }
    Ref(const Ref& o) : p_(o.p_) { if (p_) p_->retain(); }
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref o) noexcept { std::swap(p_, o.p_); return *this; }
    ~Ref() { if (p_) p_->release(); }

    T* get() const { return p_; }
    T* operator->() const { return p_; }
    T& operator*() const { return *p_; }
    explicit operator bool() const { return p_ != nullptr; }
    void reset() { Ref().swap(*this); }
    void swap(Ref& o) noexcept { std::swap(p_, o.p_); }
    bool operator==(const Ref& o) const { return p_ == o.p_; }
    bool operator==(std::nullptr_t) const { return p_ == nullptr; }

private:
    T* p_ = nullptr;
};

// Live objects of every kind, and of one kind.
long live_objects();
long live_objects(std::string_view kind);
// Live objects per kind (kinds with none are left out).
std::map<std::string, long, std::less<>> live_objects_by_kind();

}  // namespace sys
