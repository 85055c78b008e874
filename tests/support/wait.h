// Waiting, with a bound, for the event a test needs instead of sleeping a
// fixed time.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace testing_support {

// Polls `done` until it holds or `limit` passes; the last answer of `done`.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Waits until the file at `path` holds exactly `expected` (a process that is
// already reachable may still be writing it); the last text read, so a
// comparison with `expected` shows what was there instead.
std::string wait_file_text(const std::filesystem::path& path, std::string_view expected,
                           std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace testing_support
