/*
 * Bounded polling for tests: wait_until rechecks a predicate every 2 ms until a steady-clock
 * deadline, and wait_file_text rereads a file through it until the text matches.
 */
#include "support/wait.h"

#include <thread>

#include "support/temp_dir.h"

namespace testing_support {

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // A final check catches a condition met during the last sleep.
    return done();
}

std::string wait_file_text(const std::filesystem::path& path, std::string_view expected,
                           std::chrono::milliseconds limit) {
    std::string text;
    wait_until(
        [&] {
            text = read_file(path);
            return text == expected;
        },
        limit);
    return text;
}

}  // namespace testing_support
