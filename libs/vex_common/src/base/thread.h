// Detached threads with the process's stack-size rule. Every thread the
// service starts for a probe, a request or a key-pair store comes from here,
// so a refused thread is an error value the caller logs, never an exception.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace vex {

inline constexpr std::size_t kDefaultThreadStack = 2 * 1024 * 1024;

// Bytes of stack for a new thread: the decimal number of NIMBREL_MIN_STACK
// (read once per process), else 2 MiB.
std::size_t thread_stack_size();
// The rule above for one value of the variable.
std::size_t stack_size_from(std::optional<std::string_view> value);

// Starts `body` on a new detached thread with `stack_size` bytes of stack.
// An error (and nothing started) when the system refuses the thread.
Status spawn_detached(std::function<void()> body, std::size_t stack_size = thread_stack_size());

}  // namespace vex
