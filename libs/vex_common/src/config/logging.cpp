/*
 * Turns log records into one-line text and writes them to a file rotated by local day, either
 * directly or through a writer thread. init_logging runs start_logging once per process.
 * start_logging builds a LevelSpec from the defaults or the environment, creates a
 * RotatingFileSink (optionally behind an AsyncSink) and installs the sink with a SpecFilter into
 * vlog. The file sink serialises writes under its own mutex. It rotates when a write's local day
 * is later than the day the current file began.
 */
#include "config/logging.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/utf8.h"
#include "config/paths.h"
#include "sys/executable_path.h"

namespace vex_common {

namespace fs = std::filesystem;
using std::chrono::system_clock;

namespace {

// False when the text is no level; `out` is none for "off".
bool parse_level(std::string_view text, std::optional<vlog::Level>& out) {
    std::string lower;
    // Lower-cases ASCII only, so "INFO" and "Info" both parse as info.
    for (char c : text) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    constexpr std::pair<std::string_view, vlog::Level> kLevels[] = {
        {"error", vlog::Level::Error}, {"warn", vlog::Level::Warn},   {"info", vlog::Level::Info},
        {"debug", vlog::Level::Debug}, {"trace", vlog::Level::Trace},
    };
    // "off" also succeeds, setting out to none, so "openssl=off" silences that target.
    if (lower == "off") {
        out.reset();
        return true;
    }
    for (const auto& [name, level] : kLevels)
        if (lower == name) {
            out = level;
            return true;
        }
    return false;
}

// Strips only spaces and tabs, so " info , re2 = warn " parses like "info,re2=warn".
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool is_target_name(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
               c == '-' || c == '.';
    });
}

// Whether `target` is `prefix` or a module below it.
bool target_matches(std::string_view target, std::string_view prefix) {
    // For example, the prefix "openssl" matches "openssl" and "openssl::ssl", but not "openssl2".
    return target.starts_with(prefix) && (target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::"));
}

std::tm local_tm(system_clock::time_point tp) {
    // Flooring first makes the printed seconds agree with the microseconds that format_log_line
    // computes from the same floor.
    std::time_t t = system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(tp));
    std::tm tm{};
    ::localtime_r(&t, &tm);
    return tm;
}

std::string strftime_text(const std::tm& tm, const char* format) {
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
    return std::string(buf, n);
}

// Local calendar day, comparable.
long local_day(system_clock::time_point tp) {
    std::tm tm = local_tm(tp);
    // tm_yday is at most 365, so multiplying the year by 400 keeps days ordered across years. For
    // example, the last day of leap year 124 gives 49965, and the first day of year 125 gives
    // 50000.
    return static_cast<long>(tm.tm_year) * 400 + tm.tm_yday;
}

bool is_control(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

// A valid sequence the file must not hold raw either: a C1 control
// (U+0080..U+009F, NEL and CSI among them) or the Unicode line or paragraph
// separator, which terminals and line-splitting tools act on.
bool is_escaped_sequence(std::string_view seq) {
    // Checking the second byte alone is enough, because a valid two-byte sequence led by 0xC2 has
    // a second byte from 0x80 to 0xBF.
    return (seq.size() == 2 && seq[0] == '\xC2' && static_cast<unsigned char>(seq[1]) <= 0x9F) ||
           seq == "\xE2\x80\xA8" || seq == "\xE2\x80\xA9";
}

// Length of the piece at text[i] that goes into the file as it is; 0 when
// its first byte must be escaped.
std::size_t plain_length(std::string_view text, std::size_t i) {
    // ASCII is one byte. For other lead bytes the length comes from sequence_length, and a 0 from
    // it is treated as a byte to escape.
    if (static_cast<unsigned char>(text[i]) < 0x80) return is_control(text[i]) ? 0 : 1;
    const std::size_t n = vex::utf8::sequence_length(text, i);
    return n == 0 || is_escaped_sequence(text.substr(i, n)) ? 0 : n;
}

bool needs_escaping(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = plain_length(text, i);
        if (n == 0) return true;
        i += n;
    }
    return false;
}

// Messages carry text from peers and files: what could end a line or drive a
// terminal is written as \n, \r, \t or \xHH per byte, and so is every byte
// that is not valid UTF-8, so one record is one line of valid UTF-8 and
// nothing reaches a terminal raw. A backslash stays as it is: it can neither
// end a line nor drive a terminal, and doubling it would change every line
// that has one.
std::string escape_message(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (std::size_t i = 0; i < text.size();) {
        if (const std::size_t n = plain_length(text, i); n != 0) {
            out.append(text.substr(i, n));
            i += n;
            continue;
        }
        // An escaped C1 control or separator goes byte by byte, as an
        // invalid sequence does.
        const std::size_t n = std::max<std::size_t>(vex::utf8::sequence_length(text, i), 1);
        for (const char c : text.substr(i, n)) {
            if (c == '\n') out += "\\n";
            else if (c == '\r') out += "\\r";
            else if (c == '\t') out += "\\t";
            else out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
        }
        i += n;
    }
    return out;
}

class SpecFilter : public vlog::Filter {
public:
    // The spec is moved in once and only read afterwards; enabled takes no lock.
    explicit SpecFilter(LevelSpec spec) : spec_(std::move(spec)) {}
    bool enabled(vlog::Level level, std::string_view target) const override { return spec_.enabled(level, target); }

private:
    LevelSpec spec_;
};

}  // namespace

bool LevelSpec::enabled(vlog::Level level, std::string_view target) const {
    // Starts from the default and lets the longest matching prefix replace it. With boost=warn and
    // boost::asio=off, "boost::asio::ssl" is off and "boost::beast" is warn.
    std::optional<vlog::Level> limit = default_level;
    std::size_t best = 0;
    for (const auto& [prefix, lvl] : targets) {
        if (prefix.size() >= best && target_matches(target, prefix)) {
            best = prefix.size();
            limit = lvl;
        }
    }
    // A none limit (off) rejects every level. Otherwise a level passes when it is not greater than
    // the limit, treating greater as more verbose, as max_level does.
    return limit && level <= *limit;
}

std::optional<vlog::Level> LevelSpec::max_level() const {
    std::optional<vlog::Level> most = default_level;
    for (const auto& [_, lvl] : targets)
        if (lvl && (!most || *lvl > *most)) most = lvl;
    return most;
}

LevelSpec default_level_spec() {
    LevelSpec spec;
    spec.default_level = vlog::Level::Debug;
    // Libraries whose debug output would drown the service's own lines.
    for (const char* target : {"boost::asio", "boost::beast", "openssl", "re2"})
        spec.targets.emplace(target, vlog::Level::Warn);
    return spec;
}

std::optional<LevelSpec> parse_level_spec(std::string_view text) {
    // Invalid UTF-8 or blank text gives none; start_logging then keeps default_level_spec.
    if (!vex::utf8::is_valid(text) || trim(text).empty()) return std::nullopt;
    LevelSpec spec;
    // A spec of target parts only, such as "re2=trace", leaves every other target at error.
    spec.default_level = vlog::Level::Error;
    while (true) {
        auto comma = text.find(',');
        // An empty part, as in "info,," or after a trailing comma, fails parse_level, so the whole
        // spec fails.
        std::string_view part = trim(text.substr(0, comma));
        auto eq = part.find('=');
        if (eq == std::string_view::npos) {
            // A later bare level replaces an earlier one, so "warn,info" gives info.
            if (!parse_level(part, spec.default_level)) return std::nullopt;
        } else {
            std::string_view target = trim(part.substr(0, eq));
            std::optional<vlog::Level> level;
            if (!parse_level(trim(part.substr(eq + 1)), level) || !is_target_name(target)) return std::nullopt;
            // A repeated target keeps its last level.
            spec.targets.insert_or_assign(std::string(target), level);
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return spec;
}

std::string format_log_line(system_clock::time_point when, const vlog::Record& record) {
    auto secs = std::chrono::floor<std::chrono::seconds>(when);
    // Microseconds past the floored second, from 0 to 999999, printed as six digits.
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(when - secs).count();
    std::tm tm = local_tm(when);
    // tm_gmtoff is in seconds east of UTC. For example, 19800 prints "+05:30" and -18000 prints
    // "-05:00".
    long offset = tm.tm_gmtoff;
    char sign = offset < 0 ? '-' : '+';
    offset = offset < 0 ? -offset : offset;
    std::string_view file = record.file.empty() ? std::string_view("<unnamed>") : record.file;
    // Most messages need no escape and go in as they are.
    std::string escaped;
    std::string_view message = record.message;
    // escaped owns the new text, so message can point at it until the format call.
    if (needs_escaping(message)) message = escaped = escape_message(message);
    return fmt::format("[{}.{:06} {}{:02}:{:02}] {} [{}:{}] {}\n", strftime_text(tm, "%Y-%m-%d %H:%M:%S"), micros, sign,
                       offset / 3600, (offset % 3600) / 60, vlog::level_name(record.level), file, record.line,
                       message);
}

// ---------------------------------------------------------------------------
// Rotating file sink

struct RotatingFileSink::State {
    FileSinkOptions options;
    std::mutex mutex;
    vex::UniqueFd fd;
    // The time the current file began; rotation and the rotated name are both derived from it.
    system_clock::time_point started{};

    fs::path current() const { return options.directory / (options.base_name + "_rCURRENT.log"); }

    // Accepts only names that rotate produces. "_rCURRENT.log" fails the digit check, so clean_up
    // never removes the current file.
    bool is_rotated_name(std::string_view name) const {
        std::string prefix = options.base_name + "_r";
        if (!name.starts_with(prefix) || !name.ends_with(".log")) return false;
        name.remove_prefix(prefix.size());
        name.remove_suffix(4);
        // %Y-%m-%d_%H-%M-%S, then an optional _N from a name clash.
        constexpr std::string_view shape = "dddd-dd-dd_dd-dd-dd";
        if (name.size() < shape.size()) return false;
        for (std::size_t i = 0; i < shape.size(); ++i) {
            bool digit = name[i] >= '0' && name[i] <= '9';
            if (shape[i] == 'd' ? !digit : name[i] != shape[i]) return false;
        }
        name.remove_prefix(shape.size());
        if (name.empty()) return true;
        if (name.size() < 2 || name.front() != '_') return false;
        return std::all_of(name.begin() + 1, name.end(), [](char c) { return c >= '0' && c <= '9'; });
    }

    void clean_up() {
        std::error_code ec;
        std::vector<std::string> rotated;
        // A directory error ends the scan with what was found so far.
        for (fs::directory_iterator it(options.directory, ec), end; !ec && it != end; it.increment(ec)) {
            std::string name = it->path().filename().string();
            if (is_rotated_name(name)) rotated.push_back(std::move(name));
        }
        if (rotated.size() <= options.keep_rotated) return;
        // The time stamp sorts by age; a clash suffix ("_1") sorts after its stamp.
        std::sort(rotated.begin(), rotated.end());
        // Removes the oldest entries beyond keep_rotated. For example, with 33 rotated files and
        // keep_rotated at 31, it removes two.
        for (std::size_t i = 0; i + options.keep_rotated < rotated.size(); ++i)
            fs::remove(options.directory / rotated[i], ec);
    }

    void rotate(system_clock::time_point now) {
        fd.reset();
        // Stamped with when the file began, not with now, so the name tells which day its lines
        // belong to.
        std::string stamp = strftime_text(local_tm(started), "%Y-%m-%d_%H-%M-%S");
        fs::path target = options.directory / (options.base_name + "_r" + stamp + ".log");
        std::error_code ec;
        // On a clash it tries _1, _2 and so on until a name is free.
        for (int n = 1; fs::exists(target, ec); ++n)
            target = options.directory / (options.base_name + "_r" + stamp + "_" + std::to_string(n) + ".log");
        // Rename and remove errors are ignored; a new current file is opened regardless.
        fs::rename(current(), target, ec);
        clean_up();
        // may_rotate is false here, which keeps open_current from calling rotate again.
        open_current(now, false);
    }

    // Opens (creating) the current file; a file left by an earlier run counts
    // as started at its last change.
    bool open_current(system_clock::time_point now, bool may_rotate) {
        std::error_code ec;
        fs::create_directories(options.directory, ec);
        fs::path path = current();
        struct stat st {};
        // stat before open tells a file left by an earlier run apart from one that open creates
        // now.
        bool existed = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
        // O_APPEND puts every write at the current end of the file, and O_CLOEXEC keeps the
        // descriptor out of child processes.
        fd.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
        if (!fd) return false;
        started = now;
        if (existed) {
            started = system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
                std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
            // A leftover file from an earlier local day is rotated at once, so today's lines start
            // a fresh file.
            if (may_rotate && local_day(now) > local_day(started)) {
                rotate(now);
                return static_cast<bool>(fd);
            }
        }
        // Also trims rotated files left by earlier runs.
        if (may_rotate) clean_up();
        return true;
    }

    void write_line(system_clock::time_point now, std::string_view line) {
        std::lock_guard lock(mutex);
        if (!fd) {
            // No open file means either the first record or a failed earlier write; reopening may
            // rotate.
            if (!open_current(now, true)) return;
        } else if (local_day(now) > local_day(started)) {
            rotate(now);
            if (!fd) return;
        }
        // A failed write loses this line only; the next record tries again.
        if (!vex::write_all(fd.get(), line)) fd.reset();
    }
};

RotatingFileSink::RotatingFileSink(FileSinkOptions options) : state_(std::make_unique<State>()) {
    // Opens nothing yet; the file is created with the first record.
    state_->options = std::move(options);
}

RotatingFileSink::~RotatingFileSink() = default;

system_clock::time_point RotatingFileSink::now() const {
    // A set clock replaces the system clock, so tests can move time across days.
    return state_->options.clock ? state_->options.clock() : system_clock::now();
}

void RotatingFileSink::write(const vlog::Record& record) {
    // The same time point is printed in the line and used for the rotation check.
    auto when = now();
    state_->write_line(when, format_log_line(when, record));
}

void RotatingFileSink::write_line(system_clock::time_point when, std::string_view line) {
    state_->write_line(when, line);
}

void RotatingFileSink::flush() {
    // Lines go straight to the file with write(2); nothing is buffered here.
}

fs::path RotatingFileSink::current_path() const { return state_->current(); }

// ---------------------------------------------------------------------------
// Asynchronous writer

struct AsyncSink::State {
    std::shared_ptr<RotatingFileSink> file;
    std::size_t buffers = 0;
    std::size_t capacity = 0;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::pair<system_clock::time_point, std::string>> queue;
    std::vector<std::string> pool;
    // True while the worker writes outside the lock, so flush also waits for a line already taken
    // off the queue.
    bool busy = false;
    bool stop = false;
    std::thread worker;

    void run() {
        std::unique_lock lock(mutex);
        for (;;) {
            changed.wait(lock, [&] { return stop || !queue.empty(); });
            // Returns only with an empty queue, so after stop the lines already queued are still
            // written.
            if (queue.empty()) return;
            auto [when, line] = std::move(queue.front());
            queue.pop_front();
            busy = true;
            // Wakes a writer waiting for room in the queue.
            changed.notify_all();
            // The file write runs unlocked, so logging threads can queue lines meanwhile.
            lock.unlock();
            file->write_line(when, line);
            lock.lock();
            busy = false;
            // A cleared buffer keeps its capacity for reuse by write. Buffers beyond `buffers` are
            // freed instead.
            if (pool.size() < buffers) {
                line.clear();
                pool.push_back(std::move(line));
            }
            // Wakes flush, which waits for an empty queue and busy false.
            changed.notify_all();
        }
    }
};

AsyncSink::AsyncSink(std::shared_ptr<RotatingFileSink> file, std::size_t buffers, std::size_t capacity)
    : state_(std::make_shared<State>()) {
    state_->file = std::move(file);
    state_->buffers = buffers;
    // A capacity of 0 would block every write, so the minimum is 1.
    state_->capacity = std::max<std::size_t>(capacity, 1);
    state_->worker = std::thread([s = state_] { s->run(); });
}

AsyncSink::~AsyncSink() { shutdown(); }

void AsyncSink::write(const vlog::Record& record) {
    // Taken on the logging thread, so the line and the rotation use when the record was made, not
    // when it is written.
    auto when = state_->file->now();
    std::string line;
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->pool.empty()) {
            line = std::move(state_->pool.back());
            state_->pool.pop_back();
        }
    }
    // Formatting happens outside the lock, into a pooled buffer when one was free.
    line += format_log_line(when, record);
    std::unique_lock lock(state_->mutex);
    // Records that arrive after shutdown are dropped.
    if (state_->stop) return;
    state_->changed.wait(lock, [&] { return state_->stop || state_->queue.size() < state_->capacity; });
    state_->queue.emplace_back(when, std::move(line));
    state_->changed.notify_all();
}

void AsyncSink::flush() {
    std::unique_lock lock(state_->mutex);
    // Also returns at once when the worker is not joinable.
    state_->changed.wait(lock, [&] { return !state_->worker.joinable() || (state_->queue.empty() && !state_->busy); });
}

void AsyncSink::shutdown() {
    {
        std::lock_guard lock(state_->mutex);
        // The worker drains the queue and then exits.
        state_->stop = true;
        state_->changed.notify_all();
    }
    // The worker thread cannot join itself, because join would throw.
    if (state_->worker.joinable() && state_->worker.get_id() != std::this_thread::get_id()) state_->worker.join();
}

// ---------------------------------------------------------------------------
// Start

LoggerHandle::LoggerHandle(std::shared_ptr<vlog::Sink> sink, std::shared_ptr<AsyncSink> async)
    : sink_(std::move(sink)), async_(std::move(async)) {}

void LoggerHandle::flush() { sink_->flush(); }

void LoggerHandle::shutdown() {
    // With an async sink this drains the queue and joins the worker. The direct file sink only
    // flushes, and it buffers nothing.
    if (async_) async_->shutdown();
    else sink_->flush();
}

std::string executable_base_name() {
    // program_invocation_name is the name as started. When it has no file name, the executable
    // path is used instead. stem drops only the last extension, so "svc.bin" gives "svc".
    fs::path started = program_invocation_name != nullptr ? program_invocation_name : "";
    if (started.filename().empty()) started = sys::executable_path().value_or(fs::path());
    return started.stem().string();
}

namespace {

std::optional<LoggerHandle> start_logging(std::string_view name, bool asynchronous) {
    // Any exception, including from log_dir, makes the result none.
    try {
        fs::path dir = config::log_dir();
        // A name beginning with "/" replaces the directory, as path joining does.
        if (!name.empty()) dir /= name;
        LevelSpec spec = default_level_spec();
        if (const char* env = std::getenv(kLogSpecEnv))
            if (auto parsed = parse_level_spec(env)) spec = std::move(*parsed);
        auto file = std::make_shared<RotatingFileSink>(FileSinkOptions{dir, executable_base_name(), 31, {}});
        std::shared_ptr<AsyncSink> async;
        std::shared_ptr<vlog::Sink> sink = file;
        if (asynchronous) {
            // 50 reusable buffers and a queue of at most 200 lines.
            async = std::make_shared<AsyncSink>(file, 50, 200);
            sink = async;
        }
        vlog::install(sink, std::make_shared<SpecFilter>(std::move(spec)));
        return LoggerHandle(sink, async);
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

std::optional<LoggerHandle> init_logging(std::string_view name, bool asynchronous) {
    static std::once_flag once;
    std::optional<LoggerHandle> result;
    // call_once runs start_logging only for the first caller. A failed first call still uses up
    // the flag, so every later call returns the unset result.
    std::call_once(once, [&] { result = start_logging(name, asynchronous); });
    return result;
}

}  // namespace vex_common
