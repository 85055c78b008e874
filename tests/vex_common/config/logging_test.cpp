/*
 * Tests the logging pieces. format_log_line turns a time and a record into one escaped text line.
 * Level specifications are parsed from text or taken as the default. RotatingFileSink writes lines
 * to a per-program file and rotates and prunes it by day, and AsyncSink queues writes from many
 * threads into a file sink. init_logging installs the process logger. File-sink tests inject a
 * clock and pin TZ to UTC, so file names and stamps are fixed. init_logging takes effect once per
 * process, so its tests run each case in a forked child and then check the files it left.
 */
#include "config/logging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/utf8.h"
#include "support/child.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;
using vlog::Level;

// Sets the local time zone (a POSIX TZ text) for its lifetime.
class ScopedTz {
public:
    // tzset makes the C library reread TZ before any local-time conversion in the test.
    explicit ScopedTz(const char* tz) : env_("TZ", tz) { ::tzset(); }
    ~ScopedTz() { ::tzset(); }

private:
    ScopedEnv env_;
};

// Builds an instant from UTC calendar fields, whatever TZ is set to.
system_clock::time_point utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int us = 0) {
    return sys_days(year_month_day(year(y), month(mo), day(d))) + hours(h) + minutes(mi) + seconds(s) +
           microseconds(us);
}

// Splits a file's text into lines without their newline characters.
std::vector<std::string> lines_of(const fs::path& p) {
    std::vector<std::string> out;
    std::istringstream in(read_file(p));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Sorted, so comparisons do not depend on directory order.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(LogLine, FormatWithZoneAndUnknownLocation) {
    struct Case {
        const char* tz;
        vlog::Record record;
        const char* line;
    };
    // The 789 ns beyond the microsecond are cut off, so each expected stamp ends in .123456.
    const auto when = utc(2024, 7, 1, 12, 34, 56, 123456) + nanoseconds(789);
    // POSIX TZ offsets count west as positive: "XYZ-2" is two hours east of UTC, so 12:34 becomes
    // 14:34 +02:00, and "ABC+5:30" gives 07:04:56 -05:30. An empty file name prints as
    // <unnamed>:0, and the record's target does not appear in the line.
    const Case cases[] = {
        {"UTC0", {Level::Warn, "t", "src/x.cpp", 12, "hello"}, "[2024-07-01 12:34:56.123456 +00:00] WARN [src/x.cpp:12] hello\n"},
        {"XYZ-2", {Level::Error, "t", "a.cpp", 1, "m"}, "[2024-07-01 14:34:56.123456 +02:00] ERROR [a.cpp:1] m\n"},
        {"ABC+5:30", {Level::Trace, "t", "", 0, "x y"}, "[2024-07-01 07:04:56.123456 -05:30] TRACE [<unnamed>:0] x y\n"},
        {"UTC0", {Level::Info, "t", "", 0, ""}, "[2024-07-01 12:34:56.123456 +00:00] INFO [<unnamed>:0] \n"},
        {"UTC0", {Level::Debug, "t", "f", 7, "d"}, "[2024-07-01 12:34:56.123456 +00:00] DEBUG [f:7] d\n"},
    };
    for (const auto& c : cases) {
        ScopedTz tz(c.tz);
        EXPECT_EQ(vex_common::format_log_line(when, c.record), c.line);
    }
}

TEST(LogLine, ControlCharactersInAMessageAreEscaped) {
    struct Case {
        std::string message;
        const char* written;
    };
    // Newline, carriage return and tab become backslash letters, while other control bytes such as
    // ESC, NUL and DEL become \x followed by two lowercase hex digits.
    const Case cases[] = {
        {"a\nb", "a\\nb"},
        {"a\r\nb", "a\\r\\nb"},
        {"col\tcol", "col\\tcol"},
        {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
        {std::string("nul\0end", 7), "nul\\x00end"},
        {"\x01\x08\x0b\x0c\x1f", "\\x01\\x08\\x0b\\x0c\\x1f"},
        {"del\x7f", "del\\x7f"},
        // Left as they are: printable ASCII with the backslash.
        {"path\\n ~", "path\\n ~"},
        // A forged record stays inside the one it came in.
        {"bad\n[2099-01-01 00:00:00.000000 +00:00] ERROR [x:1] forged",
         "bad\\n[2099-01-01 00:00:00.000000 +00:00] ERROR [x:1] forged"},
    };
    ScopedTz tz("UTC0");
    const auto when = utc(2024, 7, 1, 12, 0, 0);
    for (const auto& c : cases) {
        const auto line = vex_common::format_log_line(when, {Level::Info, "t", "f", 1, c.message});
        EXPECT_EQ(line, std::string("[2024-07-01 12:00:00.000000 +00:00] INFO [f:1] ") + c.written + "\n") << c.written;
    }
    // Every byte below 0x20 and DEL: one line, and no control byte but its end.
    std::string all;
    // All 33 control bytes in one message must leave only the line's final newline.
    for (int b = 0; b < 0x20; ++b) all += static_cast<char>(b);
    all += '\x7f';
    const auto line = vex_common::format_log_line(when, {Level::Info, "t", "f", 1, all});
    EXPECT_EQ(std::count_if(line.begin(), line.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f; }), 1);
    EXPECT_EQ(line.back(), '\n');
}

TEST(LogLine, NonTextBytesAndUnicodeBreaksAreEscapedAndTextStays) {
    struct Case {
        std::string message;
        const char* written;
    };
    // Escaping works on bytes. Anything outside well-formed UTF-8, C1 controls such as NEL (C2 85)
    // and CSI (C2 9B), and U+2028 and U+2029 are each written as one \x escape per byte, while
    // valid text next to them is copied unchanged. In \xc3\xc3\xa9 only the first C3 is escaped,
    // because the next two bytes form a valid sequence.
    const Case cases[] = {
        // C1 controls, NEL and CSI among them, and the two separators: byte by byte.
        {"a\xc2\x80" "b", "a\\xc2\\x80b"},
        {"nel\xc2\x85" "end", "nel\\xc2\\x85end"},
        {"\xc2\x9b" "2J", "\\xc2\\x9b2J"},
        {"\xc2\x9f", "\\xc2\\x9f"},
        {"ls\xe2\x80\xa8ps\xe2\x80\xa9", "ls\\xe2\\x80\\xa8ps\\xe2\\x80\\xa9"},
        // Not UTF-8: a bare continuation byte, bytes never used, overlong
        // forms, a surrogate, past U+10FFFF, sequences cut short.
        {"\x9b" "2J", "\\x9b2J"},
        {"\xff\xfe" "x", "\\xff\\xfex"},
        {"\xc0\xaf\xc1\xbf", "\\xc0\\xaf\\xc1\\xbf"},
        {"\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
        {"\xf0\x8f\xbf\xbf", "\\xf0\\x8f\\xbf\\xbf"},
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"\xf4\x90\x80\x80\xf5\x80", "\\xf4\\x90\\x80\\x80\\xf5\\x80"},
        {"ab\xe2\x80", "ab\\xe2\\x80"},
        {"\xe2\x80z", "\\xe2\\x80z"},
        {"\xe2\n", "\\xe2\\n"},
        {"\xc3\xc3\xa9", "\\xc3\xc3\xa9"},
        {"\xf0\x9f\x98", "\\xf0\\x9f\\x98"},
        // Text stays byte for byte, next to the escaped ranges too: U+00A0,
        // U+00FC, U+2027, U+202A, CJK, a four-byte emoji, U+10FFFF.
        {"\xc2\xa0\xc3\xbc\xe2\x80\xa7\xe2\x80\xaa", "\xc2\xa0\xc3\xbc\xe2\x80\xa7\xe2\x80\xaa"},
        {"gr\xc3\xbc\xc3\x9f" "e \xe6\x97\xa5 \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf",
         "gr\xc3\xbc\xc3\x9f" "e \xe6\x97\xa5 \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf"},
        // A forged record behind a Unicode break stays inside the one it came in.
        {"bad\xc2\x85[2099-01-01 00:00:00.000000 +00:00] ERROR [x:1] forged",
         "bad\\xc2\\x85[2099-01-01 00:00:00.000000 +00:00] ERROR [x:1] forged"},
    };
    ScopedTz tz("UTC0");
    const auto when = utc(2024, 7, 1, 12, 0, 0);
    const std::string prefix = "[2024-07-01 12:00:00.000000 +00:00] INFO [f:1] ";
    for (const auto& c : cases) {
        const auto line = vex_common::format_log_line(when, {Level::Info, "t", "f", 1, c.message});
        EXPECT_EQ(line, prefix + c.written + "\n") << c.written;
    }
    // Any byte alone, and a C2 lead before any byte: valid UTF-8, one line.
    for (int b = 0; b < 0x100; ++b) {
        // For each of the 256 bytes, alone and after a C2 lead, the line must stay valid UTF-8,
        // end at its only newline and hold no raw NEL.
        const std::string byte(1, static_cast<char>(b));
        for (const std::string& message : {byte, "\xc2" + byte}) {
            const auto line = vex_common::format_log_line(when, {Level::Info, "t", "f", 1, message});
            EXPECT_TRUE(vex::utf8::is_valid(line)) << b;
            EXPECT_EQ(line.find('\n'), line.size() - 1) << b;
            EXPECT_EQ(line.find("\xc2\x85"), std::string::npos) << b;
        }
    }
}

// Targets match by whole path segment: a rule for re2 or libnimbrel::ipc covers
// libnimbrel::ipc::server but not re2x or libnimbrel::ipcx. Level names are accepted in either
// case, spaces are allowed around parts and around =, and off disables even errors.
TEST(LevelSpec, DefaultAndParsedSpecifications) {
    struct Check {
        Level level;
        const char* target;
        bool on;
    };
    struct Case {
        const char* text;  // nullptr: the default specification
        std::vector<Check> checks;
    };
    const Case cases[] = {
        {nullptr,
         {{Level::Debug, "vex_common::config", true},
          {Level::Trace, "vex_common::config", false},
          {Level::Warn, "openssl", true},
          {Level::Info, "openssl", false},
          {Level::Info, "boost::asio::detail", false},
          {Level::Debug, "boost::beast", false},
          {Level::Debug, "re2", false},
          {Level::Debug, "re2x", true}}},
        {"info", {{Level::Info, "a", true}, {Level::Debug, "a", false}}},
        {"WARN,libnimbrel::ipc=trace",
         {{Level::Warn, "x", true},
          {Level::Info, "x", false},
          {Level::Trace, "libnimbrel::ipc", true},
          {Level::Trace, "libnimbrel::ipc::server", true},
          {Level::Trace, "libnimbrel::ipcx", false}}},
        {"libnimbrel=debug", {{Level::Debug, "libnimbrel::ipc", true}, {Level::Warn, "other", false}}},
        {"trace, openssl = off", {{Level::Error, "openssl", false}, {Level::Trace, "x", true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "<default>");
        auto spec = c.text ? vex_common::parse_level_spec(c.text) : vex_common::default_level_spec();
        ASSERT_TRUE(spec.has_value());
        for (const auto& check : c.checks)
            EXPECT_EQ(spec->enabled(check.level, check.target), check.on) << check.target;
    }
    // max_level is the most verbose level that any part of the spec enables, so warn with one
    // trace target gives Trace.
    EXPECT_EQ(vex_common::default_level_spec().max_level(), Level::Debug);
    EXPECT_EQ(vex_common::parse_level_spec("warn,a=trace")->max_level(), Level::Trace);

    // One bad part rejects the whole text: an empty part, a trailing comma, an empty or spaced
    // target, an unknown level, or a target that is not UTF-8.
    for (const char* bad : {"", " ", "loud", "info,bogus", "info,x=loud", "info,,x=debug", "info,", "=debug",
                            "a b=info", "info,\xFF=debug"})
        EXPECT_FALSE(vex_common::parse_level_spec(bad).has_value()) << bad;
}

class FileSinkTest : public ::testing::Test {
protected:
    // The clock lambda reads now_ through this, so a test moves time forward by assigning now_
    // between writes.
    vex_common::RotatingFileSink make_sink(std::size_t keep = 31) {
        return vex_common::RotatingFileSink({dir_.path() / "logs", "service", keep, [this] { return now_; }});
    }
    static void log(vex_common::RotatingFileSink& sink, const char* message) {
        sink.write(vlog::Record{Level::Info, "t", "f.cpp", 3, message});
    }
    fs::path logs() const { return dir_.path() / "logs"; }

    // UTC keeps the day boundary and the rotated names equal to the utc() values used.
    ScopedTz tz_{"UTC0"};
    TempDir dir_;
    system_clock::time_point now_ = utc(2026, 3, 1, 10, 0, 0);
};

TEST_F(FileSinkTest, FileIsCreatedWithFirstRecordAndWrittenAtOnce) {
    auto sink = make_sink();
    // The directory and the file appear only with the first record.
    EXPECT_FALSE(fs::exists(logs()));
    log(sink, "one");
    EXPECT_EQ(sink.current_path(), logs() / "service_rCURRENT.log");
    // No flush needed: the line is in the file as soon as it is logged.
    EXPECT_EQ(read_file(sink.current_path()), "[2026-03-01 10:00:00.000000 +00:00] INFO [f.cpp:3] one\n");
}

TEST_F(FileSinkTest, RotatesWhenANewDayHasBegun) {
    auto sink = make_sink();
    log(sink, "a");
    // 23:59:59 is still the same day, so no rotation happens yet.
    now_ = utc(2026, 3, 1, 23, 59, 59);
    log(sink, "b");
    EXPECT_EQ(names_in(logs()), std::vector<std::string>{"service_rCURRENT.log"});
    now_ = utc(2026, 3, 2, 0, 0, 1);
    log(sink, "c");
    // The rotated name carries the time the file was started, 10:00:00 when "a" was written, not
    // the time of rotation.
    EXPECT_EQ(names_in(logs()), (std::vector<std::string>{"service_r2026-03-01_10-00-00.log", "service_rCURRENT.log"}));
    auto old = lines_of(logs() / "service_r2026-03-01_10-00-00.log");
    ASSERT_EQ(old.size(), 2u);
    EXPECT_TRUE(old[0].ends_with("] a") && old[1].ends_with("] b"));
    auto current = lines_of(logs() / "service_rCURRENT.log");
    ASSERT_EQ(current.size(), 1u);
    EXPECT_TRUE(current[0].ends_with("] c"));

    // Several days later, one rotation; a clashing name gets a suffix.
    write_file(logs() / "service_r2026-03-02_00-00-01.log", "older copy");
    // A gap of seven days still rotates only once. The planted file already has the current file's
    // start name, 2026-03-02_00-00-01, so the rotated file gets _1 and the planted one is left as
    // it is.
    now_ = utc(2026, 3, 9, 8, 0, 0);
    log(sink, "d");
    EXPECT_EQ(read_file(logs() / "service_r2026-03-02_00-00-01.log"), "older copy");
    EXPECT_EQ(lines_of(logs() / "service_r2026-03-02_00-00-01_1.log").size(), 1u);
}

TEST_F(FileSinkTest, FileFromAnEarlierDayIsRotatedFirst) {
    fs::create_directories(logs());
    write_file(logs() / "service_rCURRENT.log", "yesterday\n");
    const auto mtime = utc(2026, 2, 28, 22, 30, 0);
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = system_clock::to_time_t(mtime);
    times[0].tv_nsec = times[1].tv_nsec = 0;
    // The file's modification time, 22:30 on the previous day, serves as its start time, so the
    // first write rotates the file under that stamp before today's line is written.
    ASSERT_EQ(::utimensat(AT_FDCWD, (logs() / "service_rCURRENT.log").c_str(), times, 0), 0);

    auto sink = make_sink();
    log(sink, "today");
    EXPECT_EQ(read_file(logs() / "service_r2026-02-28_22-30-00.log"), "yesterday\n");
    EXPECT_EQ(lines_of(logs() / "service_rCURRENT.log").size(), 1u);
}

TEST_F(FileSinkTest, CleanUpKeepsThe31NewestRotatedFiles) {
    fs::create_directories(logs());
    std::vector<std::string> rotated;
    for (int d = 1; d <= 35; ++d) {
        std::string name = fmt::format("service_r2026-01-{:02}_12-00-00.log", d);
        write_file(logs() / name, "x");
        rotated.push_back(name);
    }
    // Not rotated files of this logger: never touched.
    const std::vector<std::string> others = {"other_r2020-01-01_00-00-00.log", "service_rfoo.log",
                                             "service_r2020-01-01_00-00-00.txt", "service_r2020-01-01_00-00-0x.log",
                                             "notes.txt"};
    for (const auto& n : others) write_file(logs() / n, "keep");

    auto sink = make_sink();
    log(sink, "a");
    now_ += hours(24);
    // The rotation adds a 36th rotated file, so with keep at 31 the five that sort first, January
    // 01 to 05, are deleted.
    log(sink, "b");  // one rotation: 36 rotated files, the 5 oldest go

    std::vector<std::string> expected(rotated.begin() + 5, rotated.end());
    expected.push_back("service_r2026-03-01_10-00-00.log");
    expected.push_back("service_rCURRENT.log");
    expected.insert(expected.end(), others.begin(), others.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(logs()), expected);
}

TEST(AsyncSink, LinesFromManyThreadsArriveWholeAndInOrder) {
    ScopedTz tz("UTC0");
    TempDir dir;
    auto file = std::make_shared<vex_common::RotatingFileSink>(
        vex_common::FileSinkOptions{dir.path(), "prog", 31, [] { return utc(2026, 1, 1, 0, 0, 0); }});
    vex_common::AsyncSink sink(file, 50, 200);
    constexpr int kThreads = 4, kEach = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                std::string msg = fmt::format("t{} n{} {}", t, i, std::string(40, 'x'));
                sink.write(vlog::Record{Level::Info, "t", "f", 1, msg});
            }
        });
    for (auto& th : threads) th.join();
    sink.flush();
    auto lines = lines_of(file->current_path());
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEach));
    // next[t] is the sequence number expected next from thread t. Lines from different threads may
    // interleave, but each thread's numbers must rise by one.
    std::vector<int> next(kThreads, 0);
    for (const auto& line : lines) {
        ASSERT_TRUE(line.starts_with("[2026-01-01 00:00:00.000000 +00:00] INFO [f:1] t")) << line;
        int t = 0, n = 0;
        // The thread and sequence numbers are read just after the "] t" that starts the message.
        ASSERT_EQ(std::sscanf(line.c_str() + line.find("] t") + 3, "%d n%d", &t, &n), 2);
        EXPECT_EQ(n, next[t]++);
    }
    sink.shutdown();
}

// init_logging runs once per process, so each case runs in a child.
struct InitCase {
    const char* what;
    const char* name;  // "ABS" is replaced by an absolute directory
    std::optional<std::string> env;
    bool debug_written;
    bool library_info_written;  // the default spec holds "openssl" at warn
};
// Lets gtest print a case by its description.
void PrintTo(const InitCase& c, std::ostream* os) { *os << c.what; }

class InitLoggingTest : public ::testing::TestWithParam<InitCase> {};

TEST_P(InitLoggingTest, WritesWhereAndWhatTheSpecSays) {
    const InitCase& c = GetParam();
    TempDir home;
    ScopedEnv home_env("HOME", home.str());
    ScopedEnv log_env(vex_common::kLogSpecEnv, c.env);
    const fs::path abs_dir = home.path() / "abs dir";
    std::string name = std::string(c.name) == "ABS" ? abs_dir.string() : c.name;
    const fs::path log_root = home.path() / "Library/Logs/Nimbrel";
    // A relative name goes under HOME/Library/Logs/Nimbrel, an empty name uses that directory
    // itself, and an absolute name is used as given.
    const fs::path dir = name.starts_with("/") ? abs_dir : name.empty() ? log_root : log_root / name;
    const fs::path file = dir / (vex_common::executable_base_name() + "_rCURRENT.log");

    // The logger is installed once per process: each case starts it in a child.
    ASSERT_EQ(testing_support::run_in_child([&] {
        // The first call returns a handle, and a second call with another name and flag returns
        // none and creates no directory. The child's exit codes 1 to 3 tell which check failed.
        auto first = vex_common::init_logging(name, false);
        if (!first) return 1;
        if (vex_common::init_logging("elsewhere", true)) return 2;
        if (fs::exists(file)) return 3;  // created with the first record only
        vlog::info("libnimbrel::ipc", "info line");
        vlog::debug("libnimbrel::ipc", "debug line");
        vlog::info("openssl", "library info");
        vlog::emit_unlocated(Level::Warn, "libnimbrel::ipc", "no location");
        return 0;
    }), 0);

    auto lines = lines_of(file);
    auto has = [&](std::string_view end) {
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.ends_with(end); });
    };
    EXPECT_TRUE(has("] info line"));
    // Debug is written under the default spec and under "info,libnimbrel=debug", but not under
    // "info". openssl info needs an env spec, since the default holds openssl at warn. An env spec
    // with one bad part is ignored as a whole.
    EXPECT_EQ(has("] debug line"), c.debug_written);
    EXPECT_EQ(has("] library info"), c.library_info_written);
    EXPECT_TRUE(has("] WARN [<unnamed>:0] no location"));
    EXPECT_FALSE(fs::exists(log_root / "elsewhere"));
    ASSERT_FALSE(lines.empty());
    // The first line is the info record, whose location is this source file as passed by the
    // logging call.
    EXPECT_NE(lines[0].find("] INFO [tests/vex_common/config/logging_test.cpp:"), std::string::npos) << lines[0];
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InitLoggingTest,
    ::testing::Values(InitCase{"service default spec", "service", std::nullopt, true, false},
                      InitCase{"empty name", "", std::nullopt, true, false},
                      InitCase{"absolute name", "ABS", std::nullopt, true, false},
                      InitCase{"valid env", "service", "info", false, true},
                      InitCase{"one bad part falls back to default", "service", "info,bogus", true, false},
                      InitCase{"env sets a target", "service", "info,libnimbrel=debug", true, true}),
    [](const auto& info) {
        std::string n = info.param.what;
        // gtest parameter names may hold only letters, digits and underscores.
        std::replace_if(n.begin(), n.end(), [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); }, '_');
        return n;
    });

// Eight threads race their first init_logging calls in one child, and exactly one must receive a
// handle.
TEST(InitLogging, ConcurrentFirstCallsStartOnce) {
    TempDir home;
    ScopedEnv home_env("HOME", home.str());
    EXPECT_EQ(testing_support::run_in_child([] {
        std::atomic<int> handles{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i)
            threads.emplace_back([&, i] {
                if (vex_common::init_logging("service", i % 2 == 0)) ++handles;
            });
        for (auto& t : threads) t.join();
        return handles == 1 ? 0 : 1;
    }), 0);
}

}  // namespace
