// Process-wide logging facade. Every record carries a level, a target (the
// writer's module path), a source location and the message. Records go to the
// installed sink (the rotating file logger once `init_logging` ran) and, in
// tests, to any active capture.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace vlog {

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

struct Record {
    Level level;
    std::string_view target;
    std::string_view file;  // empty when unknown
    std::uint32_t line;     // 0 when unknown
    std::string_view message;
};

class Sink {
public:
    virtual ~Sink() = default;
    virtual void write(const Record& record) = 0;
    virtual void flush() {}
};

// Decides, per target, the most verbose level that is written.
class Filter {
public:
    virtual ~Filter() = default;
    virtual bool enabled(Level level, std::string_view target) const = 0;
};

// Installs the process-wide sink and filter (once, by `init_logging`).
void install(std::shared_ptr<Sink> sink, std::shared_ptr<const Filter> filter);

bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message,
          const std::source_location& loc = std::source_location::current());
// Hands what the installed sink still holds to its file, waiting at most
// `bound`; false when the sink did not finish in time.
bool flush(std::chrono::milliseconds bound);
// A source path as the tree names it ("src/..."), also when the compiler was
// handed a path relative to the build directory.
std::string_view tree_relative(std::string_view file);
// "<module>:<file>:<line>:<column>" of a place in the source, the file tree
// relative, as debug lines that name where something failed write it.
std::string source_position(std::string_view module, const std::source_location& at);
// For callers that know no source location: written as "<unnamed>" and 0.
void emit_unlocated(Level level, std::string_view target, std::string_view message);

namespace detail {
template <class... Args>
void log(Level level, std::string_view target, const std::source_location& loc,
         fmt::format_string<Args...> f, Args&&... args) {
    if (!enabled(level, target)) return;
    emit(level, target, fmt::format(f, std::forward<Args>(args)...), loc);
}
}  // namespace detail

// vlog::info(kTarget, "text {}", value); the call site is the source location.
#define VLOG_DEFINE_LEVEL(fn, lvl)                                                            \
    template <class... Args>                                                                  \
    struct fn {                                                                               \
        fn(std::string_view target, fmt::format_string<Args...> f, Args&&... args,           \
           const std::source_location& loc = std::source_location::current()) {              \
            detail::log(lvl, target, loc, f, std::forward<Args>(args)...);                    \
        }                                                                                     \
    };                                                                                        \
    template <class... Args>                                                                  \
    fn(std::string_view, fmt::format_string<Args...>, Args&&...) -> fn<Args...>;
VLOG_DEFINE_LEVEL(error, Level::Error)
VLOG_DEFINE_LEVEL(warn, Level::Warn)
VLOG_DEFINE_LEVEL(info, Level::Info)
VLOG_DEFINE_LEVEL(debug, Level::Debug)
VLOG_DEFINE_LEVEL(trace, Level::Trace)
#undef VLOG_DEFINE_LEVEL

// Test support: while a Capture lives, every record (whatever the filter says)
// is also appended to it.
struct CapturedRecord {
    Level level;
    std::string target;
    std::string message;
    std::string file;
    std::uint32_t line;
};

class Capture {
public:
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    std::vector<CapturedRecord> records() const;
    // Messages of the records with this target (all targets when empty).
    std::vector<std::string> messages(std::string_view target = {}) const;
    bool contains(std::string_view message) const;
    void clear();

    void add(const Record& r);

private:
    mutable std::mutex mutex_;
    std::vector<CapturedRecord> records_;
};

}  // namespace vlog
