// Lock-holding wrappers for process-wide state: the value is reachable only
// through a guard that holds the lock. Globals are functions returning a
// reference to a function-local static, so each is created once, on first use.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace vex {

template <class T>
class RwLock {
public:
    RwLock() = default;
    explicit RwLock(T value) : value_(std::move(value)) {}
    RwLock(const RwLock&) = delete;
    RwLock& operator=(const RwLock&) = delete;

    class ReadGuard {
    public:
        const T& operator*() const { return *value_; }
        const T* operator->() const { return value_; }

    private:
        friend class RwLock;
        ReadGuard(std::shared_mutex& m, const T& v) : lock_(m), value_(&v) {}
        std::shared_lock<std::shared_mutex> lock_;
        const T* value_;
    };

    class WriteGuard {
    public:
        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }

    private:
        friend class RwLock;
        WriteGuard(std::shared_mutex& m, T& v) : lock_(m), value_(&v) {}
        std::unique_lock<std::shared_mutex> lock_;
        T* value_;
    };

    ReadGuard read() const { return ReadGuard(mutex_, value_); }
    WriteGuard write() { return WriteGuard(mutex_, value_); }
    // A copy taken under the read lock.
    T snapshot() const { return *read(); }

private:
    mutable std::shared_mutex mutex_;
    T value_{};
};

template <class T>
class Mutex {
public:
    Mutex() = default;
    explicit Mutex(T value) : value_(std::move(value)) {}
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    class Guard {
    public:
        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }

    private:
        friend class Mutex;
        Guard(std::mutex& m, T& v) : lock_(m), value_(&v) {}
        std::unique_lock<std::mutex> lock_;
        T* value_;
    };

    Guard lock() { return Guard(mutex_, value_); }

private:
    std::mutex mutex_;
    T value_{};
};

}  // namespace vex
