#include "config/config_file.h"

#include <grp.h>
#include <pwd.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/thread.h"
#include "support/child.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

// A small record with the field shapes the real ones use.
struct Rec {
    std::string name;
    std::int32_t count = 0;
    bool flag = false;
    std::vector<std::string> list;
    std::string secret;
    std::map<std::string, std::string> opts;

    bool operator==(const Rec&) const = default;
};

}  // namespace

template <>
struct config::TomlRecord<Rec> {
    static vex::Result<Rec> from_toml(const toml::table& doc) {
        Rec r;
        r.name = config::toml_read::string(doc, "name").value_or("");
        if (doc.contains("count")) {
            auto c = config::toml_read::int32(doc, "count");
            if (!c) return vex::fail(vex::ErrorKind::InvalidData, "count");
            r.count = *c;
        }
        r.flag = config::toml_read::boolean(doc, "flag").value_or(false);
        r.list = config::toml_read::string_array(doc, "list").value_or(std::vector<std::string>{});
        r.secret = config::toml_read::string(doc, "secret").value_or("");
        r.opts = config::toml_read::string_map(doc, "opts").value_or(std::map<std::string, std::string>{});
        return r;
    }
    static vex::Result<config::TomlTable> to_toml(const Rec& r) {
        config::TomlTable t;
        t.add("name", r.name).add("count", r.count).add("flag", r.flag);
        t.add("list", config::toml_string_array(r.list)).add("secret", r.secret);
        t.add("opts", config::toml_string_map(r.opts));
        return t;
    }
    static void prepare_for_store(Rec& copy) {
        if (!copy.secret.empty()) copy.secret = "sealed:" + copy.secret;
    }
};

namespace {

constexpr std::string_view kTarget = "vex_common::config";

Rec named(std::string name) {
    Rec r;
    r.name = std::move(name);
    return r;
}

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode : 0;
}

// Runs `body` in a child that has dropped root for an unprivileged uid; the
// child's exit status is the result.
int run_as_nobody(const std::function<int()>& body) {
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

class ConfigFileTest : public ::testing::Test {
public:
    void SetUp() override {
        config::reset_names_for_test();
        config::set_store_hooks_for_test({});
    }
    void TearDown() override { config::set_store_hooks_for_test({}); }

    fs::path file(std::string_view suffix = "2") const { return config::config_file(suffix); }
    fs::path dir() const { return file().parent_path(); }
    void put(const std::string& text) {
        fs::create_directories(dir());
        write_file(file(), text);
    }
    std::vector<std::string> others_in_dir() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir()))
            if (e.path() != file() && e.path() != file("")) out.push_back(e.path().filename().string());
        return out;
    }

    TempDir home_;
    ScopedEnv home_env_{"HOME", home_.str()};
    vlog::Capture capture_;
};

TEST_F(ConfigFileTest, MissingFileGivesDefaultsSilently) {
    EXPECT_EQ(config::read_config_file<Rec>("2"), Rec{});
    EXPECT_TRUE(capture_.records().empty());
}

TEST_F(ConfigFileTest, StoreThenLoadRoundTripsWithSealedCopyAndMode0600) {
    Rec r{"my name", -7, true, {"a", "it's"}, "pin", {{"allow-websocket", "Y"}, {"k k", "line1\nline2"}}};
    config::write_config_file(r, "2");
    EXPECT_TRUE(capture_.records().empty());
    EXPECT_EQ(mode_of(file()) & 0777, 0600u);
    EXPECT_EQ(read_file(file()),
              "name = 'my name'\n"
              "count = -7\n"
              "flag = true\n"
              "list = [\n"
              "    'a',\n"
              "    \"it's\",\n"
              "]\n"
              "secret = 'sealed:pin'\n"
              "\n"
              "[opts]\n"
              "allow-websocket = 'Y'\n"
              "\"k k\" = '''\nline1\nline2'''\n");
    Rec expected = r;
    expected.secret = "sealed:pin";
    EXPECT_EQ(config::read_config_file<Rec>("2"), expected);
    EXPECT_TRUE(others_in_dir().empty());
}

TEST_F(ConfigFileTest, StoreReplacesFileOfOtherModeWith0600) {
    put("name = 'old'\n");
    ASSERT_EQ(::chmod(file().c_str(), 0644), 0);
    config::write_config_file(named("new"), "2");
    EXPECT_EQ(mode_of(file()) & 0777, 0600u);
    EXPECT_EQ(config::read_config_file<Rec>("2").name, "new");
}

TEST_F(ConfigFileTest, ByteOrderMarkOnlyOnceAtStart) {
    const std::string bom = "\xEF\xBB\xBF";
    struct Case {
        std::string text;
        bool loads;
    };
    const Case cases[] = {
        {bom + "name = 'x'\n", true},
        {bom + bom + "name = 'x'\n", false},
        {"name = 'x'\n" + bom + "\n", false},
    };
    for (const auto& c : cases) {
        capture_.clear();
        put(c.text);
        Rec r = config::read_config_file<Rec>("2");
        EXPECT_EQ(r.name, c.loads ? "x" : "");
        EXPECT_EQ(capture_.records().size(), c.loads ? 0u : 1u);
    }
}

TEST_F(ConfigFileTest, LoadFailuresLogTheKindTextAndGiveDefaults) {
    struct Case {
        const char* what;
        std::function<void(ConfigFileTest&)> setup;
        const char* text;
    };
    const Case cases[] = {
        {"not UTF-8", [](auto& t) { t.put("name = '\xC3\x28'\n"); }, "Failed to read configuration file"},
        {"not TOML", [](auto& t) { t.put("name = \n"); }, "Bad TOML data"},
        {"duplicate key", [](auto& t) { t.put("name = 'a'\nname = 'b'\n"); }, "Bad TOML data"},
        {"integer out of range", [](auto& t) { t.put("flag = 99999999999999999999\n"); }, "Bad TOML data"},
        {"record refuses", [](auto& t) { t.put("name = 'a'\ncount = 'x'\n"); }, "Bad TOML data"},
        {"count out of 32 bits", [](auto& t) { t.put("count = 2147483648\n"); }, "Bad TOML data"},
        {"directory in place of the file",
         [](auto& t) { fs::create_directories(t.file()); }, "Failed to read configuration file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir());
        capture_.clear();
        c.setup(*this);
        EXPECT_EQ(config::read_config_file<Rec>("2"), Rec{});
        EXPECT_EQ(capture_.messages(kTarget),
                  std::vector<std::string>{"Failed to load config '" + file().string() + "': " + c.text});
        ASSERT_EQ(capture_.records().size(), 1u);
        EXPECT_EQ(capture_.records()[0].level, vlog::Level::Error);
    }
}

// "a.a.a..." with `parts` parts.
std::string dotted(std::size_t parts, const std::string& part = "a") {
    std::string out = part;
    for (std::size_t i = 1; i < parts; ++i) out += "." + part;
    return out;
}

TEST_F(ConfigFileTest, FilesNestedTooDeepAreSetAsideAndDefaultsUsed) {
    struct Case {
        const char* what;
        std::string text;
        bool loads;
    };
    const Case cases[] = {
        {"table header 100,000 deep", "name = 'x'\n[" + dotted(100'000) + "]\n", false},
        {"dotted key 200,000 deep", "name = 'x'\n" + dotted(200'000) + " = 1\n", false},
        {"quoted keys with 200,000 dots",
         "name = 'x'\n\"" + dotted(200'001) + "\" = 1\n['" + dotted(200'001, "b") + "']\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir());
        capture_.clear();
        put(c.text);
        EXPECT_EQ(config::read_config_file_keeping_unreadable<Rec>("2").name, c.loads ? "x" : "");
        auto kept = file();
        kept += ".bad";
        if (c.loads) {
            EXPECT_TRUE(capture_.records().empty());
            EXPECT_FALSE(fs::exists(kept));
        } else {
            EXPECT_TRUE(capture_.contains("Failed to load config '" + file().string() + "': Bad TOML data"));
            EXPECT_TRUE(read_file(kept) == c.text) << "the next store would overwrite it";
        }
    }
}

// Every level the reader builds counts, whatever builds it; dots and
// brackets in quoted keys, strings and comments build nothing. Runs on a
// thread with the stack the service gives its threads: the deepest file
// that passes must also be parsed and freed there.
TEST(ConfigFileDepth, NestingIsBoundedWhateverBuildsItAndOnlyOutsideStrings) {
    constexpr std::size_t L = config::kMaxTomlDepth;
    const std::string deep_header = "[" + dotted(L / 2 + 1) + "]\n";
    const std::string header_text = "[" + dotted(5000) + "]";
    std::string floats;
    for (int i = 0; i < 5000; ++i) floats += "1.5, ";
    struct Case {
        const char* what;
        std::string text;
        bool parses;
    };
    const Case cases[] = {
        {"header at the bound", "[" + dotted(L / 2) + "]\n", true},
        {"header past it", deep_header, false},
        {"array-of-tables header at the bound", "[[" + dotted(L / 2) + "]]\n", true},
        {"array-of-tables header past it", "[[" + dotted(L / 2 + 1) + "]]\n", false},
        {"dotted key at the bound", dotted(L) + " = 1\n", true},
        {"dotted key past it", dotted(L + 1) + " = 1\n", false},
        // An array is a level of its own.
        {"array under a key at the bound", dotted(L - 1) + " = [1]\n", true},
        {"array under a key past it", dotted(L) + " = [1]\n", false},
        {"header and key add up", "[" + dotted(L / 4) + "]\n" + dotted(L / 2) + " = 1\n", true},
        {"header and key add up past it", "[" + dotted(L / 4) + "]\n" + dotted(L / 2 + 1) + " = 1\n", false},
        {"keys in inline tables add up", "x = { " + dotted(L / 2) + " = { " + dotted(L / 2 - 1) + " = 1 } }\n", true},
        {"keys in inline tables past it", "x = { " + dotted(L / 2) + " = { " + dotted(L / 2) + " = 1 } }\n", false},
        {"after a sibling", "x = { b = 1, " + dotted(L / 2) + " = { c = 2 }, " + dotted(L, "d") + " = 3 }\n", false},
        {"arrays and tables in arrays", "x = [[{ " + dotted(L - 3) + " = 1 }]]\n", true},
        {"arrays and tables in arrays past it", "x = [[{ " + dotted(L - 2) + " = 1 }]]\n", false},
        {"array over lines", "x = [\n1,\n{ " + dotted(L - 1) + " = 1 },\n]\n", false},
        // Not separators: these parse.
        {"quoted keys", "\"" + dotted(5000) + "\" = 1\n'" + dotted(5000, "b") + "' = 2\n", true},
        {"quoted header parts", "[\"" + dotted(5000) + "\".b.'" + dotted(5000) + "']\n", true},
        {"strings and comments", "x = \"" + header_text + "\" # " + header_text + "\n# " + header_text + "\n", true},
        // The first ends in an escaped quote and a quintuple.
        {"multi-line strings", "x = \"\"\"\n" + header_text + "\n\\\"\"\"\"\"\"\ny = '''\n" + header_text + "\n'''\n", true},
        {"numbers", "x = [" + floats + "]\n", true},
        // A string ends where the reader ends it: what follows still counts.
        {"after a closing quintuple", "x = \"\"\"a\"\"\"\"\"\n" + deep_header, false},
        {"after a literal string with a backslash", "x = 'a\\'\n" + deep_header, false},
        {"after an escaped backslash", "x = \"a\\\\\"\n" + deep_header, false},
        {"after an empty string", "x = \"\"\n" + deep_header, false},
        {"after a literal quadruple", "x = '''a''''\n" + deep_header, false},
        {"after a comment, CRLF", "# c\r\nx = 1\r\n" + deep_header, false},
        {"after a byte-order mark", "\xEF\xBB\xBF" + deep_header, false},
    };
    // Shared with the thread, which may outlive a failed wait.
    struct Run {
        std::vector<std::string> texts;
        std::vector<std::optional<config::ConfigFileError>> refusals;  // none: parsed
        std::atomic<bool> done{false};
    };
    auto run = std::make_shared<Run>();
    for (const auto& c : cases) run->texts.push_back(c.text);
    ASSERT_TRUE(vex::spawn_detached(
        [run] {
            for (const auto& text : run->texts) {
                auto record = config::parse_record<Rec>(text);
                run->refusals.push_back(record ? std::nullopt : config::config_file_error_kind(record.error()));
            }
            run->done = true;
        },
        vex::kDefaultThreadStack));
    ASSERT_TRUE(testing_support::wait_until([&] { return run->done.load(); }, std::chrono::seconds(60)));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(run->refusals[i], c.parses ? std::nullopt : std::optional(config::ConfigFileError::BadTomlData))
            << c.what;
    }
}

TEST_F(ConfigFileTest, UnreadableFileIsGeneralLoadError) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop privileges";
    put("name = 'x'\n");
    ASSERT_EQ(::chmod(file().c_str(), 0600), 0);
    ASSERT_EQ(::chmod(home_.str().c_str(), 0755), 0);
    const std::string expected = "Failed to load config '" + file().string() + "': Failed to load configuration file";
    int rc = run_as_nobody([&] {
        vlog::Capture capture;
        Rec r = config::read_config_file<Rec>("2");
        return r == Rec{} && capture.messages(kTarget) == std::vector<std::string>{expected} ? 0 : 1;
    });
    EXPECT_EQ(rc, 0);
}

TEST_F(ConfigFileTest, StoreFailuresLogSuffixAndKindText) {
    struct Case {
        const char* what;
        std::string suffix;
        std::function<void(ConfigFileTest&)> setup;
        const char* text;
    };
    const Case cases[] = {
        {"file in place of the directory", "2",
         [](auto& t) {
             fs::create_directories(t.dir().parent_path());
             write_file(t.dir(), "x");
         },
         "Failed to create directory"},
        {"directory in place of the target, main record", "",
         [](auto& t) { fs::create_directories(t.file("") / "sub"); }, "Failed to write configuration file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(home_.path() / "Library");
        capture_.clear();
        c.setup(*this);
        config::write_config_file(named("x"), c.suffix);
        EXPECT_EQ(capture_.messages(kTarget),
                  std::vector<std::string>{"Failed to store " + c.suffix + " config: " + c.text});
    }
    // The failed rename left no temporary file behind.
    EXPECT_EQ(others_in_dir(), std::vector<std::string>{});
}

TEST_F(ConfigFileTest, FailedWriteRemovesItsTemporaryFileAndKeepsTheTarget) {
    put("name = 'old'\n");
    // A file-size limit fails the write as a full disk would.
    EXPECT_EQ(testing_support::run_in_child([&] {
                  ::signal(SIGXFSZ, SIG_IGN);
                  const rlimit limit{16, 16};
                  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 100;
                  vlog::Capture capture;
                  config::write_config_file(named(std::string(64, 'n')), "2");
                  return capture.messages(kTarget) ==
                                 std::vector<std::string>{"Failed to store 2 config: Failed to write configuration file"}
                             ? 0
                             : 1;
              }),
              0);
    EXPECT_EQ(read_file(file()), "name = 'old'\n");
    EXPECT_EQ(others_in_dir(), std::vector<std::string>{});
}

TEST_F(ConfigFileTest, SerializeFailureKeepsOldFile) {
    put("name = 'old'\n");
    config::write_config_file(named("bad\xFF"), "2");
    EXPECT_EQ(capture_.messages(kTarget),
              std::vector<std::string>{"Failed to store 2 config: Failed to serialize configuration data into TOML"});
    EXPECT_EQ(read_file(file()), "name = 'old'\n");
    EXPECT_TRUE(others_in_dir().empty());
}

TEST_F(ConfigFileTest, UnwritableDirectoryIsOpenError) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop privileges";
    ASSERT_EQ(::chmod(home_.str().c_str(), 0755), 0);
    put("name = 'old'\n");
    ASSERT_EQ(::chmod(dir().c_str(), 0755), 0);
    int rc = run_as_nobody([&] {
        vlog::Capture capture;
        config::write_config_file(named("new"), "2");
        return capture.messages(kTarget) ==
                       std::vector<std::string>{"Failed to store 2 config: Failed to open configuration file"}
                   ? 0
                   : 1;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(read_file(file()), "name = 'old'\n");
}

TEST_F(ConfigFileTest, NoHomeDirectoryLoadsSilentlyAndStoreIsBadDirectory) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unknown uid";
    const uid_t unknown = testing_support::unknown_uid();
    EXPECT_EQ(testing_support::run_in_child([&] {
        ::unsetenv("HOME");
        if (::setuid(unknown) != 0) return 10;
        vlog::Capture capture;
        if (!(config::read_config_file<Rec>("2") == Rec{}) || !capture.records().empty()) return 1;
        config::write_config_file(Rec{}, "2");
        auto msgs = capture.messages(kTarget);
        const std::vector<std::string> want{
            "Failed to store 2 config: Bad configuration directory: \"\" is a root or prefix"};
        return msgs == want ? 0 : 2;
    }), 0);
}

TEST(ConfigFileError, KindsTextsAndDebugForms) {
    using K = config::ConfigFileError;
    const std::tuple<K, const char*, const char*> kinds[] = {
        {K::BadTomlData, "BadTomlData", "Bad TOML data"},
        {K::DirectoryCreationFailed, "DirectoryCreationFailed", "Failed to create directory"},
        {K::GeneralLoadError, "GeneralLoadError", "Failed to load configuration file"},
        {K::BadConfigDirectory, "BadConfigDirectory", "Bad configuration directory: "},
        {K::SerializeTomlError, "SerializeTomlError", "Failed to serialize configuration data into TOML"},
        {K::WriteConfigurationFileError, "WriteConfigurationFileError", "Failed to write configuration file"},
        {K::ReadConfigurationFileError, "ReadConfigurationFileError", "Failed to read configuration file"},
        {K::OpenConfigurationFileError, "OpenConfigurationFileError", "Failed to open configuration file"},
        {K::SetPermissionsFileError, "SetPermissionsFileError", "Failed to set configuration file permissions"},
    };
    int position = 0;
    for (const auto& [kind, name, text] : kinds) {
        EXPECT_EQ(static_cast<int>(kind), position++);
        EXPECT_EQ(config::config_file_error_name(kind), name);
        EXPECT_EQ(config::config_file_error_text(kind), text);
        auto e = config::make_config_file_error(kind, vex::Error::from_errno(ENOENT));
        EXPECT_EQ(config::config_file_error_kind(e), kind);
        EXPECT_TRUE(config::config_file_error_debug(e).starts_with(std::string(name) + "("));
        ASSERT_TRUE(e.cause);
        EXPECT_EQ(e.cause->os_error, ENOENT);
    }
    EXPECT_FALSE(config::config_file_error_kind(vex::Error::from_errno(ENOENT)).has_value());

    // Paths without a parent.
    const std::pair<const char*, const char*> roots[] = {{"", "\"\""}, {"/", "\"/\""}};
    for (const auto& [path, quoted] : roots) {
        auto status = config::store_record(Rec{}, path);
        ASSERT_FALSE(status.has_value());
        EXPECT_EQ(status.error().message, std::string("Bad configuration directory: ") + quoted + " is a root or prefix");
        EXPECT_EQ(config::config_file_error_debug(status.error()),
                  std::string("BadConfigDirectory(") + config::debug_quoted(std::string(quoted) + " is a root or prefix") +
                      ")");
    }
    EXPECT_EQ(config::debug_quoted("a\"b\\c\n\x01\xFF"), "\"a\\\"b\\\\c\\n\\u{1}\\xFF\"");
}

TEST_F(ConfigFileTest, TemporaryNamePattern) {
    const fs::path target = "/d/Nimbrel2.toml";
    EXPECT_EQ(config::temporary_path(target, 4711, 1, 1719838800123456789ull).string(),
              "/d/Nimbrel2.4711_ThreadId(1)_1719838800123456789");
    EXPECT_EQ(config::temporary_path("/d/a.b.toml", 1, 2, 3).string(), "/d/a.b.1_ThreadId(2)_3");
    unsigned __int128 big = static_cast<unsigned __int128>(1) << 100;
    EXPECT_EQ(config::temporary_path(target, 1, 2, big).string(),
              "/d/Nimbrel2.1_ThreadId(2)_1267650600228229401496703205376");
}

TEST_F(ConfigFileTest, NameClashPicksNewTime) {
    using namespace std::chrono;
    const auto base = system_clock::time_point(seconds(1719838800));
    std::atomic<int> calls{0};
    config::set_store_hooks_for_test({[&] { return base + nanoseconds(calls++); }, [] { return std::uint64_t{9}; }});
    const std::string pid = std::to_string(::getpid());
    fs::create_directories(dir());
    // A file at the first name, a dangling link at the second: both skipped,
    // neither written through.
    auto first = dir() / ("Nimbrel2." + pid + "_ThreadId(9)_1719838800000000000");
    auto second = dir() / ("Nimbrel2." + pid + "_ThreadId(9)_1719838800000000001");
    auto outside = home_.path() / "outside";
    write_file(first, "planted");
    ASSERT_EQ(::symlink(outside.c_str(), second.c_str()), 0);

    config::write_config_file(named("x"), "2");
    EXPECT_TRUE(capture_.records().empty());
    EXPECT_EQ(calls.load(), 3);
    EXPECT_EQ(read_file(first), "planted");
    EXPECT_FALSE(fs::exists(outside));
    EXPECT_EQ(config::read_config_file<Rec>("2").name, "x");
}

TEST_F(ConfigFileTest, ClockBefore1970CountsAttempts) {
    using namespace std::chrono;
    config::set_store_hooks_for_test(
        {[] { return system_clock::time_point(-seconds(5)); }, [] { return std::uint64_t{4}; }});
    const std::string prefix = "Nimbrel2." + std::to_string(::getpid()) + "_ThreadId(4)_";
    fs::create_directories(dir());
    write_file(dir() / (prefix + "1"), "");
    write_file(dir() / (prefix + "2"), "");
    // The temporary file is renamed away at once; the names created in the
    // folder show which one was chosen.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, dir().c_str(), IN_CREATE), 0);
    config::write_config_file(Rec{}, "2");
    std::vector<std::string> created;
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;)
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            created.emplace_back(event->name);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    ::close(watch);
    EXPECT_EQ(created, std::vector<std::string>{prefix + "3"});
    EXPECT_EQ(config::read_config_file<Rec>("2"), Rec{});
    EXPECT_TRUE(capture_.records().empty());
}

TEST(ThreadNumber, PositiveAndDistinctPerThread) {
    std::uint64_t here = config::current_thread_number();
    std::uint64_t there = 0;
    std::thread([&] { there = config::current_thread_number(); }).join();
    EXPECT_GT(here, 0u);
    EXPECT_GT(there, 0u);
    EXPECT_NE(here, there);
    EXPECT_EQ(here, config::current_thread_number());
}

}  // namespace
