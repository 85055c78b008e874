/*
 * Starts detached POSIX threads whose stack size is read once from NIMBREL_MIN_STACK, else 2 MiB.
 * The body moves to the heap and its pointer goes to run_body; the new thread then owns it, and
 * spawn_detached deletes it itself when no thread is created.
 */
#include "base/thread.h"

#include <pthread.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <memory>

namespace vex {

namespace {

void* run_body(void* arg) {
    // Owns the heap body from here, so it is deleted once the body returns.
    std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
    (*body)();
    return nullptr;
}

}  // namespace

std::size_t stack_size_from(std::optional<std::string_view> value) {
    if (!value || value->empty()) return kDefaultThreadStack;
    std::size_t bytes = 0;
    const auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), bytes);
    // A sign, a non-digit, trailing text or overflow gives 2 MiB: "512k" gives 2 MiB, while "0"
    // gives 0, which spawn_detached raises to the system floor.
    if (ec != std::errc() || end != value->data() + value->size()) return kDefaultThreadStack;
    return bytes;
}

std::size_t thread_stack_size() {
    static const std::size_t size = [] {
        const char* v = std::getenv("NIMBREL_MIN_STACK");
        return stack_size_from(v ? std::optional<std::string_view>(v) : std::nullopt);
    }();
    return size;
}

Status spawn_detached(std::function<void()> body, std::size_t stack_size) {
    pthread_attr_t attr;
    if (int rc = ::pthread_attr_init(&attr); rc != 0) return fail_errno(rc);
    // The system's floor, and whole pages.
    stack_size = std::max<std::size_t>(stack_size, PTHREAD_STACK_MIN);
    const std::size_t page = 4096;
    // Rounds up to whole 4096-byte pages, so 10000 becomes 12288; a size within one page of the
    // maximum skips rounding so the sum cannot wrap.
    if (stack_size <= std::numeric_limits<std::size_t>::max() - page) stack_size = (stack_size + page - 1) & ~(page - 1);
    int rc = ::pthread_attr_setstacksize(&attr, stack_size);
    if (rc == 0) rc = ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    auto* arg = new std::function<void()>(std::move(body));
    pthread_t thread;
    if (rc == 0) rc = ::pthread_create(&thread, &attr, run_body, arg);
    ::pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete arg;
        return fail_errno(rc);
    }
    return {};
}

}  // namespace vex
