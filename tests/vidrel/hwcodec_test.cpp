/*
 * Tests the hardware codec configuration module at two levels. The first is pure text: the JSON
 * reader, which takes an object or a positional array form, the compact and pretty writers, and
 * the debug text. The second is process-wide state. set_hwcodec_config keeps the configuration in
 * memory and stores it in a TOML file under HOME. start_hwcodec_check and
 * run_hwcodec_check_process start a thread that runs a child executable and then wait for it,
 * killing it if it runs too long. The HwCodecTest fixture resets every piece of shared state
 * before each test and injects short poll times and a thread starter that only counts. A last test
 * runs each fuzz corpus seed through the reader and both writers.
 */
#include "hwcodec/hwcodec.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <system_error>

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "base/log.h"
#include "config/config2.h"
#include "config/option_maps.h"
#include "config/paths.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using hwcodec::CodecFormat;
using hwcodec::CodecInfo;
using hwcodec::HwCodecConfig;
using hwcodec::HwDeviceType;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

// The expected compact output for a configuration with one encoder. Tests compare to_json against
// it, so it fixes the member order (signature, ram_encode, ram_decode, then name, format,
// priority, hwdevice) and shows that an empty mc_name is not written.
constexpr std::string_view kOne =
    R"({"signature":7,"ram_encode":[{"name":"n","format":"H264","priority":0,"hwdevice":"AV_HWDEVICE_TYPE_VIDEOTOOLBOX"}],"ram_decode":[]})";

// Covers the writer's edge cases: a name that needs quote, backslash and newline escapes, a
// negative priority, and the largest 32-bit priority. mc_name is left empty.
HwCodecConfig sample() {
    return {
        .signature = 42,
        .ram_encode = {{"h264_videotoolbox", std::nullopt, CodecFormat::H264, 1, HwDeviceType::AV_HWDEVICE_TYPE_VIDEOTOOLBOX},
                       {"a\"b\\c\n", std::nullopt, CodecFormat::AV1, -3, HwDeviceType::AV_HWDEVICE_TYPE_VULKAN}},
        .ram_decode = {{"hevc", std::nullopt, CodecFormat::H265, 2147483647, HwDeviceType::AV_HWDEVICE_TYPE_NONE}},
    };
}

// ---------------------------------------------------------------- JSON

TEST(HwCodecJsonTest, ReadsOnlyWholeValidConfigurations) {
    const std::string codec = R"({"name":"n","format":"VP9","priority":5,"hwdevice":"AV_HWDEVICE_TYPE_QSV"})";
    // Wraps one codec text in a ram_decode array so that each case below tests a single codec
    // shape.
    auto with_codec = [](std::string c) { return R"({"ram_decode":[)" + c + "]}"; };
    struct Case {
        std::string text;
        bool valid;
    } cases[] = {
        // shapes and defaults
        {"{}", true},
        {R"({"unknown":1,"unknown":2})", true},
        {"[]", true},
        {"[3]", true},
        {R"([3,[],[["n","VP8",1,"AV_HWDEVICE_TYPE_DRM"]]])", true},
        {"[3,[],[],4]", false},
        {"", false},
        {"not json", false},
        {"null", false},
        {R"({"signature":1} x)", false},
        {with_codec(codec), true},
        {with_codec(R"(["n","VP9",5])"), false},
        {with_codec(R"(["n","VP9",5,"AV_HWDEVICE_TYPE_QSV",1])"), false},
        // enum names: exact, as a string or {"NAME":null}
        {with_codec(R"({"name":"n","format":{"AV1":null},"priority":5,"hwdevice":{"AV_HWDEVICE_TYPE_CUDA":null}})"), true},
        {with_codec(R"({"name":"n","format":{"AV1":0},"priority":5,"hwdevice":"AV_HWDEVICE_TYPE_CUDA"})"), false},
        {with_codec(R"({"name":"n","format":"HEVC","priority":5,"hwdevice":"AV_HWDEVICE_TYPE_QSV"})"), false},
        {with_codec(R"({"name":"n","format":"h264","priority":5,"hwdevice":"AV_HWDEVICE_TYPE_QSV"})"), false},
        {with_codec(R"({"name":"n","format":"VP9","priority":5,"hwdevice":"av_hwdevice_type_qsv"})"), false},
        {with_codec(R"({"name":"n","format":0,"priority":5,"hwdevice":"AV_HWDEVICE_TYPE_QSV"})"), false},
        // every codec field is required, once
        {with_codec(R"({"name":"n","format":"VP9","hwdevice":"AV_HWDEVICE_TYPE_QSV"})"), false},
        {with_codec(R"({"name":"n","name":"m","format":"VP9","priority":5,"hwdevice":"AV_HWDEVICE_TYPE_QSV"})"), false},
        {R"({"signature":1,"signature":1})", false},
        // integer ranges
        {with_codec(R"({"name":"n","format":"VP9","priority":2147483647,"hwdevice":"AV_HWDEVICE_TYPE_QSV"})"), true},
        {with_codec(R"({"name":"n","format":"VP9","priority":-2147483648,"hwdevice":"AV_HWDEVICE_TYPE_QSV"})"), true},
        {with_codec(R"({"name":"n","format":"VP9","priority":2147483648,"hwdevice":"AV_HWDEVICE_TYPE_QSV"})"), false},
        {with_codec(R"({"name":"n","format":"VP9","priority":-2147483649,"hwdevice":"AV_HWDEVICE_TYPE_QSV"})"), false},
        {with_codec(R"({"name":"n","format":"VP9","priority":5.0,"hwdevice":"AV_HWDEVICE_TYPE_QSV"})"), false},
        {with_codec(R"({"name":"n","format":"VP9","priority":"5","hwdevice":"AV_HWDEVICE_TYPE_QSV"})"), false},
        {R"({"signature":18446744073709551615})", true},
        {R"({"signature":18446744073709551616})", false},
        {R"({"signature":-1})", false},
        {R"({"signature":-0})", false},
        // texts: a name must pass the text rules, a skipped member too
        {with_codec(R"({"name":"\ud800","format":"VP9","priority":5,"hwdevice":"AV_HWDEVICE_TYPE_QSV"})"), false},
        {with_codec(R"({"name":"n","mc_name":"\ud800","format":"VP9","priority":5,"hwdevice":"AV_HWDEVICE_TYPE_QSV"})"), false},
        {with_codec(R"({"name":7,"format":"VP9","priority":5,"hwdevice":"AV_HWDEVICE_TYPE_QSV"})"), false},
    };
    // Only acceptance is checked. The expected cases show these rules: an array form of three
    // elements or fewer passes ("[3]") but four fail; a codec array needs exactly four items; the
    // signature must fit an unsigned 64-bit integer (max 18446744073709551615), with -1 and -0
    // rejected; the priority must be a 32-bit integer, not 5.0 or "5".
    for (const auto& c : cases) EXPECT_EQ(hwcodec::read_hwcodec_config(c.text).has_value(), c.valid) << c.text;
}

TEST(HwCodecJsonTest, MemberOrderAndSkippedMcNameDoNotShowInTheCompactForm) {
    // Members come in reverse order and include mc_name. The expected result is that mc_name is
    // dropped and the compact form still equals kOne.
    auto read = hwcodec::read_hwcodec_config(
        R"({"ram_decode":[],"ram_encode":[{"hwdevice":"AV_HWDEVICE_TYPE_VIDEOTOOLBOX","priority":0,"mc_name":"x","format":{"H264":null},"name":"n"}],"signature":7})");
    ASSERT_TRUE(read.has_value());
    EXPECT_FALSE(read->ram_encode.at(0).mc_name.has_value());
    EXPECT_EQ(hwcodec::to_json(*read), kOne);

    // Positional form: 7 is the signature and the next array holds the encoders. The missing
    // ram_decode must default to empty for this to equal the object form.
    auto array_form = hwcodec::read_hwcodec_config(R"([7,[["n","H264",0,"AV_HWDEVICE_TYPE_VIDEOTOOLBOX"]]])");
    ASSERT_TRUE(array_form.has_value());
    EXPECT_EQ(*array_form, *read);
}

TEST(HwCodecJsonTest, WritersAndDebugForm) {
    // A default configuration still writes all three members. The pretty form uses two-space
    // indents, ": " separators and no trailing newline.
    EXPECT_EQ(hwcodec::to_pretty_json({}), "{\n  \"signature\": 0,\n  \"ram_encode\": [],\n  \"ram_decode\": []\n}");
    EXPECT_EQ(hwcodec::to_json({}), R"({"signature":0,"ram_encode":[],"ram_decode":[]})");

    HwCodecConfig config = sample();
    EXPECT_EQ(hwcodec::to_pretty_json(config),
              "{\n"
              "  \"signature\": 42,\n"
              "  \"ram_encode\": [\n"
              "    {\n"
              "      \"name\": \"h264_videotoolbox\",\n"
              "      \"format\": \"H264\",\n"
              "      \"priority\": 1,\n"
              "      \"hwdevice\": \"AV_HWDEVICE_TYPE_VIDEOTOOLBOX\"\n"
              "    },\n"
              "    {\n"
              "      \"name\": \"a\\\"b\\\\c\\n\",\n"
              "      \"format\": \"AV1\",\n"
              "      \"priority\": -3,\n"
              "      \"hwdevice\": \"AV_HWDEVICE_TYPE_VULKAN\"\n"
              "    }\n"
              "  ],\n"
              "  \"ram_decode\": [\n"
              "    {\n"
              "      \"name\": \"hevc\",\n"
              "      \"format\": \"H265\",\n"
              "      \"priority\": 2147483647,\n"
              "      \"hwdevice\": \"AV_HWDEVICE_TYPE_NONE\"\n"
              "    }\n"
              "  ]\n"
              "}");
    // Both forms read back to the same configuration.
    EXPECT_EQ(hwcodec::read_hwcodec_config(hwcodec::to_pretty_json(config)), config);
    // Both writers must round-trip exactly, including the escaped name and the extreme priority.
    EXPECT_EQ(hwcodec::read_hwcodec_config(hwcodec::to_json(config)), config);

    // Cut down to one encoder with an mc_name, because the debug form prints mc_name as Some("mc")
    // even though the JSON writers never emit it.
    config.ram_encode.resize(1);
    config.ram_encode[0].mc_name = "mc";
    config.ram_decode.clear();
    EXPECT_EQ(hwcodec::debug_text(config),
              "HwCodecConfig { signature: 42, ram_encode: [CodecInfo { name: \"h264_videotoolbox\", mc_name: "
              "Some(\"mc\"), format: H264, priority: 1, hwdevice: AV_HWDEVICE_TYPE_VIDEOTOOLBOX }], ram_decode: [] }");
}

// ---------------------------------------------------------------- state and store

class HwCodecTest : public ::testing::Test {
protected:
    // Resets names, option maps and config2 before the hwcodec state, so each test starts fresh
    // with an executable path inside dir_.
    void SetUp() override {
        config::reset_names_for_test();
        config::reset_option_maps_for_test();
        config::reset_config2_for_tests();
        hwcodec::reset_hwcodec_for_tests(settings());
    }
    void TearDown() override {
        // Reset with no arguments, so the injected settings and counting starter do not leak into
        // later tests.
        hwcodec::reset_hwcodec_for_tests();
        config::reset_option_maps_for_test();
    }

    // Short polls (but time enough for a loaded machine to run the child),
    // and a thread starter that records instead of starting.
    hwcodec::CheckSettings settings() {
        hwcodec::CheckSettings s;
        // The executable only exists once write_child has run; otherwise the check finds nothing
        // to start.
        s.executable = dir_ / "child";
        s.poll_period = 20ms;
        // 1000 polls of 20ms allow about 20 seconds before a kill.
        s.polls = 1000;
        s.after_kill = 30ms;
        // Counts each request and reports success without calling the function, so
        // start_hwcodec_check never runs the child in these tests.
        s.start_thread = [this](std::function<void()>) -> vex::Status {
            ++threads_started_;
            return {};
        };
        return s;
    }

    // A stand-in child: records its arguments and standard streams, then
    // runs `then`.
    void write_child(const std::string& then) {
        // The script writes its argument count and arguments to args and the targets of its fds 0
        // to 2 to fds; reading these needs Linux /proc. owner_all makes it executable.
        const auto path = dir_ / "child";
        write_file(path, "#!/bin/sh\n"
                         "echo \"$# $*\" > '" + (dir_ / "args").string() + "'\n"
                         "fds=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
                         "echo \"$fds\" > '" + (dir_ / "fds").string() + "'\n" +
                         then + "\n");
        fs::permissions(path, fs::perms::owner_all);
    }

    // The store's file for the "_hwcodec" name, resolved under the HOME set by env_.
    fs::path hwcodec_file() const { return config::config_file("_hwcodec"); }

    // Only records at this level from the hwcodec log target. Store errors use another target, so
    // the store-failure test scans the records itself.
    std::vector<std::string> messages(vlog::Level level) const {
        std::vector<std::string> out;
        for (const auto& r : capture_.records())
            if (r.level == level && r.target == hwcodec::kLogTarget) out.push_back(r.message);
        return out;
    }

    TempDir home_;
    // Declared after home_ so that home_.str() exists when HOME is overridden for the fixture's
    // lifetime.
    ScopedEnv env_{"HOME", home_.str()};
    TempDir dir_;
    vlog::Capture capture_;
    // Atomic because the detached-thread test may run the default starter.
    std::atomic<int> threads_started_{0};
};

TEST_F(HwCodecTest, SetStoresTheFileAndGetAnswersTheCopy) {
    // Nothing is set before the first set call.
    EXPECT_FALSE(hwcodec::get_hwcodec_config().has_value());
    EXPECT_FALSE(hwcodec::is_hwcodec_config_set());

    hwcodec::set_hwcodec_config(std::string(kOne));
    ASSERT_TRUE(hwcodec::is_hwcodec_config_set());
    auto got = hwcodec::get_hwcodec_config();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(hwcodec::to_json(*got), kOne);

    // The file holds the pretty JSON inside a TOML multi-line literal string.
    EXPECT_EQ(read_file(hwcodec_file()),
              "config = '''\n"
              "{\n"
              "  \"signature\": 7,\n"
              "  \"ram_encode\": [\n"
              "    {\n"
              "      \"name\": \"n\",\n"
              "      \"format\": \"H264\",\n"
              "      \"priority\": 0,\n"
              "      \"hwdevice\": \"AV_HWDEVICE_TYPE_VIDEOTOOLBOX\"\n"
              "    }\n"
              "  ],\n"
              "  \"ram_decode\": []\n"
              "}'''\n");
    struct stat st {};
    ASSERT_EQ(::stat(hwcodec_file().c_str(), &st), 0);
    // Masks off the file-type bits; only the owner may read or write.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(hwcodec_file().filename(), "Nimbrel_hwcodec.toml");

    EXPECT_EQ(messages(vlog::Level::Info), std::vector<std::string>{"set hwcodec config"});
    // A set logs exactly one Info line and one Debug line, the latter with the debug text of the
    // stored configuration.
    EXPECT_EQ(messages(vlog::Level::Debug), std::vector<std::string>{hwcodec::debug_text(*got)});

    // A later set replaces the configuration; an empty object is a valid one.
    hwcodec::set_hwcodec_config("{}");
    // Comparing with a default configuration shows that the whole value was replaced, not merged.
    EXPECT_EQ(hwcodec::get_hwcodec_config(), HwCodecConfig{});
}

TEST_F(HwCodecTest, AnInvalidTextChangesNothing) {
    // With nothing set yet, a bad text leaves the state unset and creates no file.
    hwcodec::set_hwcodec_config("not json");
    EXPECT_FALSE(hwcodec::is_hwcodec_config_set());
    EXPECT_FALSE(fs::exists(hwcodec_file()));

    hwcodec::set_hwcodec_config(std::string(kOne));
    const std::string stored = read_file(hwcodec_file());
    // One bad text for each failure kind: empty input, an array with four elements, and the
    // inexact format name "HEVC". Each must leave memory and file unchanged and log one warning
    // and no Info.
    for (const std::string bad : {"", "[1,2,3,4]", R"({"ram_encode":[{"name":"n","format":"HEVC","priority":0,"hwdevice":"AV_HWDEVICE_TYPE_NONE"}]})"}) {
        // Cleared for each text so the log counts below belong to that text alone.
        capture_.clear();
        hwcodec::set_hwcodec_config(bad);
        EXPECT_EQ(hwcodec::to_json(hwcodec::get_hwcodec_config().value()), kOne) << bad;
        EXPECT_EQ(read_file(hwcodec_file()), stored) << bad;
        EXPECT_EQ(messages(vlog::Level::Warn).size(), 1u) << bad;
        EXPECT_TRUE(messages(vlog::Level::Info).empty()) << bad;
    }
}

TEST_F(HwCodecTest, TextThatCannotBeALiteralStringIsStoredEscapedAndReadsBack) {
    HwCodecConfig config = sample();
    // "'''" would end a TOML literal string and a DEL character cannot appear in one, so the store
    // must fall back to an escaped basic string.
    config.ram_encode[0].name = "x'''y";
    config.ram_encode[1].name = std::string("del\x7f");
    hwcodec::set_hwcodec_config(hwcodec::to_json(config));
    const std::string text = read_file(hwcodec_file());
    EXPECT_TRUE(text.starts_with("config = \"{\\n")) << text;
    // Parsing the file back with toml++ must give exactly the pretty JSON.
    auto doc = toml::parse(text);
    EXPECT_EQ(doc["config"].value<std::string>(), hwcodec::to_pretty_json(config));
}

TEST_F(HwCodecTest, AStoreFailureIsLoggedByTheStoreAndMemoryStillUpdates) {
    // A HOME that is a file: the configuration directory cannot be made.
    write_file(dir_ / "home-file", "");
    // A HOME that is a regular file, so creating the configuration directory fails.
    ScopedEnv home("HOME", (dir_ / "home-file").string());
    hwcodec::set_hwcodec_config(std::string(kOne));

    int store_errors = 0;
    for (const auto& r : capture_.records())
        if (r.level == vlog::Level::Error && r.target == "vex_common::config" &&
            r.message.starts_with("Failed to store _hwcodec config: "))
            ++store_errors;
    // The config module logs the failure exactly once, and the in-memory value is still set.
    EXPECT_EQ(store_errors, 1);
    EXPECT_TRUE(hwcodec::is_hwcodec_config_set());
    EXPECT_EQ(hwcodec::to_json(hwcodec::get_hwcodec_config().value()), kOne);
}

// ---------------------------------------------------------------- check

TEST_F(HwCodecTest, CheckStartsAtMostOneThreadAndOnlyWhenAllowed) {
    // "N" disables the check, so no thread is requested.
    config::OVERRIDE_OPTIONS().write()->insert_or_assign("enable-hwcodec", "N");
    hwcodec::start_hwcodec_check();
    EXPECT_EQ(threads_started_, 0);

    // Any other value allows it, and only the first request starts a thread.
    config::OVERRIDE_OPTIONS().write()->insert_or_assign("enable-hwcodec", "n");
    hwcodec::start_hwcodec_check();
    // The second request starts nothing because a check was already started.
    hwcodec::start_hwcodec_check();
    EXPECT_EQ(threads_started_, 1);

    // After a set: none, in a fresh process state.
    hwcodec::reset_hwcodec_for_tests(settings());
    hwcodec::set_hwcodec_config("{}");
    hwcodec::start_hwcodec_check();
    EXPECT_EQ(threads_started_, 1);
}

TEST_F(HwCodecTest, AThreadThatCannotStartIsLoggedAndALaterRequestRetries) {
    auto s = settings();
    // The first start fails with EAGAIN and later ones succeed. The expected count of 2 shows that
    // a failure does not mark the check as started, while a success does.
    s.start_thread = [this](std::function<void()>) -> vex::Status {
        if (++threads_started_ == 1) return vex::fail_errno(EAGAIN);
        return {};
    };
    hwcodec::reset_hwcodec_for_tests(s);
    hwcodec::start_hwcodec_check();
    ASSERT_EQ(messages(vlog::Level::Error).size(), 1u);
    EXPECT_TRUE(messages(vlog::Level::Error)[0].starts_with("Failed to start hwcodec check thread: "));
    hwcodec::start_hwcodec_check();
    hwcodec::start_hwcodec_check();
    EXPECT_EQ(threads_started_, 2);
}

TEST_F(HwCodecTest, ChildGetsOneArgumentAndOurStreamsAndItsExitIsLogged) {
    write_child("exit 3");
    // Runs the child in this thread, without going through start_thread.
    hwcodec::run_hwcodec_check_process();
    // "1" is $#: the child gets exactly one argument.
    EXPECT_EQ(read_file(dir_ / "args"), "1 --check-hwcodec-config\n");
    std::string ours;
    // The child must inherit this process's stdin, stdout and stderr; this compares the targets of
    // its /proc fds with ours.
    for (int fd = 0; fd <= 2; ++fd) ours += fs::read_symlink("/proc/self/fd/" + std::to_string(fd)).string() + "\n";
    EXPECT_EQ(read_file(dir_ / "fds"), ours);
    EXPECT_EQ(messages(vlog::Level::Info), std::vector<std::string>{"Check hwcodec config, exit with: exit status: 3"});
}

TEST_F(HwCodecTest, AChildThatOutlivesItsTimeIsKilledAndReaped) {
    // exec makes the shell become sleep, so killing the child's pid leaves no orphaned process.
    write_child("exec sleep 30");
    auto s = settings();
    // Three polls of 20ms, about 60ms, before the kill.
    s.polls = 3;
    hwcodec::reset_hwcodec_for_tests(s);
    const auto start = std::chrono::steady_clock::now();
    hwcodec::run_hwcodec_check_process();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);

    // Killed and reaped: this process has no child left, not even a zombie.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    const auto info = messages(vlog::Level::Info);
    const std::vector<std::string> seen_after_kill{"Check hwcodec config, exit with: signal: 9 (SIGKILL)"};
    const std::vector<std::string> waited{"Check hwcodec config, status not ready yet, let's really wait",
                                          "Check hwcodec config, wait result: Ok(signal: 9 (SIGKILL))"};
    // Either log is accepted. The killed child may be seen as done within after_kill, or it may
    // need the blocking wait that logs two lines.
    EXPECT_TRUE(info == seen_after_kill || info == waited) << ::testing::PrintToString(info);
}

TEST_F(HwCodecTest, AChildThatCannotStartEndsTheCheckSilently) {
    // A missing executable logs nothing at Info or Error.
    hwcodec::run_hwcodec_check_process();  // dir_/child does not exist
    EXPECT_TRUE(messages(vlog::Level::Info).empty());
    EXPECT_TRUE(messages(vlog::Level::Error).empty());
}

TEST_F(HwCodecTest, TheCheckThreadRunsDetached) {
    write_child("exit 0");
    auto s = settings();
    // A null start_thread makes the check use its own starter, so the child really runs on a
    // detached thread and the test can only poll the log.
    s.start_thread = nullptr;
    hwcodec::reset_hwcodec_for_tests(s);
    hwcodec::start_hwcodec_check();
    EXPECT_TRUE(testing_support::wait_until(
        [this] { return capture_.contains("Check hwcodec config, exit with: exit status: 0"); }));
}

}  // namespace

namespace {

// The fuzz target's seeds, through the same check in the ordinary build.
TEST(HwCodecFuzzCorpus, AcceptedSeedsComeBackUnchangedThroughBothForms) {
    // The corpus directory comes from a compile-time source-directory macro.
    const fs::path dir = fs::path(NIMBREL_SOURCE_DIR) / "fuzz/corpus/hwcodec_config";
    int accepted = 0, rejected = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        SCOPED_TRACE(entry.path().string());
        auto config = hwcodec::read_hwcodec_config(read_file(entry.path()));
        // Rejected seeds are only counted; their rejection is not checked further.
        if (!config) {
            ++rejected;
            continue;
        }
        ++accepted;
        // Every accepted seed must round-trip unchanged through both writers.
        EXPECT_EQ(hwcodec::read_hwcodec_config(hwcodec::to_json(*config)), *config);
        EXPECT_EQ(hwcodec::read_hwcodec_config(hwcodec::to_pretty_json(*config)), *config);
    }
    // The corpus must contain at least one accepted and one rejected seed, so that both paths are
    // exercised.
    EXPECT_GT(accepted, 0);
    EXPECT_GT(rejected, 0);
}

}  // namespace
