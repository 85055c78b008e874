// File logging: the level specification, the log line format, our rotating
// file sink and `init_logging`, which installs them into the `base/log.h`
// facade once per process.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/log.h"

namespace vex_common {

// Environment variable that replaces the default level specification.
inline constexpr const char* kLogSpecEnv = "NIMBREL_LOG";

// A level per target plus a default. `Off` writes nothing.
struct LevelSpec {
    std::optional<vlog::Level> default_level;  // none: off
    // Target prefix -> level (none: off); the longest matching prefix wins.
    std::map<std::string, std::optional<vlog::Level>, std::less<>> targets;

    bool enabled(vlog::Level level, std::string_view target) const;
    // The most verbose level any part allows (none when all are off).
    std::optional<vlog::Level> max_level() const;
};

// debug for everything, warn for the four chattiest libraries.
LevelSpec default_level_spec();
// "level" or "level,target=level,..." (also "target=level" parts alone);
// none when any part does not parse.
std::optional<LevelSpec> parse_level_spec(std::string_view text);

using Clock = std::function<std::chrono::system_clock::time_point()>;

// "[%Y-%m-%d %H:%M:%S%.6f %:z] LEVEL [file:line] message\n" in local time;
// "<unnamed>" and 0 for an unknown file and line. In the message, C0 and C1
// controls, DEL, U+2028 and U+2029 are escaped (\n, \r, \t, else \xHH for
// each byte), as is every byte that is not valid UTF-8, so the line is one
// line of valid UTF-8.
std::string format_log_line(std::chrono::system_clock::time_point when, const vlog::Record& record);

struct FileSinkOptions {
    std::filesystem::path directory;
    std::string base_name;                 // executable file name without extension
    std::size_t keep_rotated = 31;
    Clock clock;                           // empty: the system clock
};

// Writes every record at once to <dir>/<base>_rCURRENT.log (created with the
// first record), moves it to <base>_r%Y-%m-%d_%H-%M-%S.log when a new local
// day has begun since it was started, and keeps at most `keep_rotated` of the
// rotated files.
class RotatingFileSink : public vlog::Sink {
public:
    explicit RotatingFileSink(FileSinkOptions options);
    ~RotatingFileSink() override;

    void write(const vlog::Record& record) override;
    void flush() override;
    // A formatted line, for the asynchronous writer.
    void write_line(std::chrono::system_clock::time_point when, std::string_view line);
    std::chrono::system_clock::time_point now() const;

    std::filesystem::path current_path() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Hands records to a writer thread: a pool of `buffers` reusable line buffers
// and a queue of at most `capacity` lines (a full queue makes the logging
// thread wait).
class AsyncSink : public vlog::Sink {
public:
    AsyncSink(std::shared_ptr<RotatingFileSink> file, std::size_t buffers, std::size_t capacity);
    ~AsyncSink() override;

    void write(const vlog::Record& record) override;
    // Waits until every queued line is in the file.
    void flush() override;
    void shutdown();

private:
    struct State;
    std::shared_ptr<State> state_;
};

// What `init_logging` returns to the caller that started the logger.
class LoggerHandle {
public:
    explicit LoggerHandle(std::shared_ptr<vlog::Sink> sink, std::shared_ptr<AsyncSink> async);
    void flush();
    // Drains and stops the asynchronous writer; direct writing just flushes.
    void shutdown();

private:
    std::shared_ptr<vlog::Sink> sink_;
    std::shared_ptr<AsyncSink> async_;
};

// File name of the running executable as started, without extension.
std::string executable_base_name();

// Starts file logging under config::log_dir()/name, once per process. Later
// calls (and a first call that fails) return none and change nothing.
std::optional<LoggerHandle> init_logging(std::string_view name, bool asynchronous);

}  // namespace vex_common
