// Start-up, the delegate, plug-in registration, the core library and the
// build's artefacts, seen through headless runs of the real program.
#include <elf.h>

#include <fstream>
#include <cstring>
#include <sstream>

#include <gtest/gtest.h>

#include "app/macos/nimbrel_run.h"
#include "support/temp_dir.h"

namespace {

using namespace nimbrel_run;

TEST(NimbrelLaunch, MainWindowLoadsInOrderAndTheAppActivates) {
    Options options;
    // Covers an empty argument and one containing a space; both must reach the launch record
    // verbatim, after the binary path.
    options.args = {"--flag", "", "two words"};
    Transcript r = run({}, options);
    ASSERT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(r.of("launch").at(0)["arguments"],
              json(R"([")" NIMBREL_BIN R"(", "--flag", "", "two words"])"));
    // The seven steps of loading, then ordering and launch; plug-ins aside.
    EXPECT_EQ(r.only({"window_created", "core", "content_view_controller", "frame", "channel_handler",
                      "window_created_callback", "awake_from_nib", "order_window", "hidden_at_launch_hook",
                      "did_finish_launching", "activate"}),
              records(R"([
        {"window_created": {"window": 1, "class": "MainFlutterWindow", "frame": [320.0, 180.0, 1280.0, 720.0],
                            "style_mask": 15, "backing": 2, "defer": false}},
        {"core": "nimbrel_core_main"},
        {"content_view_controller": {"window": 1, "frame": [320.0, 180.0, 800.0, 600.0]}},
        {"frame": {"window": 1, "frame": [320.0, 180.0, 1280.0, 720.0], "display": true}},
        {"channel_handler": {"window": 1, "channel": "org.nimbrel.nimbrel/host", "set": true}},
        {"window_created_callback": {"set": true}},
        {"awake_from_nib": {"window": 1}},
        {"order_window": {"window": 1, "place": 1, "relative_to": 0}},
        {"hidden_at_launch_hook": {"window": 1}},
        {"did_finish_launching": {}},
        {"activate": {"ignoring_other_apps": true}}])"));
    // Plug-ins register after the host channel and before the callback.
    auto order = r.only({"channel_handler", "plugin", "window_created_callback"});
    // With only the main window, that count is 1 host channel, 16 plug-ins and 1 callback.
    ASSERT_EQ(order.size(), 18u);
    EXPECT_TRUE(order.front().contains("channel_handler"));
    EXPECT_TRUE(order.back().contains("window_created_callback"));
}

// Plug-in keys registered for one window, in record order.
std::vector<std::string> plugin_keys(const Transcript& r, int window) {
    std::vector<std::string> keys;
    for (const Json& p : r.of("plugin"))
        if (p["window"] == window) keys.push_back(p["key"]);
    return keys;
}

TEST(NimbrelLaunch, PluginsRegisterInOrderForTheMainAndEveryFurtherWindow) {
    Transcript r = run({op("create_window"), op("create_window")});
    ASSERT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(plugin_keys(r, 1),
              (std::vector<std::string>{"DragAndDropPlugin", "MultipleWindowsPlugin", "DeviceInformationPlugin",
                                        "FileSelectionPlugin", "CustomCursorsPlugin", "PackageInformationPlugin",
                                        "PathLookupPlugin", "ScreenInformationPlugin", "SqliteDatabasePlugin",
                                        "RgbaTextureRendererPlugin", "DeepLinksPlugin", "UrlLaunchingPlugin",
                                        "VideoPlaybackPlugin", "WakeLockPlugin", "WindowManagementPlugin",
                                        "WindowSizePlugin"}));
    // A further window gets 11 of the 16 plug-ins, with RgbaTextureRendererPlugin moved to the
    // end.
    const std::vector<std::string> further{"DragAndDropPlugin", "DeviceInformationPlugin", "CustomCursorsPlugin",
                                           "PackageInformationPlugin", "PathLookupPlugin", "SqliteDatabasePlugin",
                                           "DeepLinksPlugin", "UrlLaunchingPlugin", "WakeLockPlugin",
                                           "WindowSizePlugin", "RgbaTextureRendererPlugin"};
    EXPECT_EQ(plugin_keys(r, 2), further);
    EXPECT_EQ(plugin_keys(r, 3), further);
    // Each further window gets its host channel before its plug-ins, and no
    // key is handed out twice.
    for (int window : {2, 3}) {
        SCOPED_TRACE(window);
        std::vector<std::string> steps;
        // Each record is a one-key object: front() is its payload and begin().key() its kind.
        for (const Json& record : r.only({"channel_handler", "plugin"}))
            if (record.front()["window"] == window) steps.push_back(record.begin().key());
        // Expected sequence: one channel_handler, then 11 plugin steps, 12 in all.
        std::vector<std::string> expected(1 + further.size(), "plugin");
        expected.front() = "channel_handler";
        EXPECT_EQ(steps, expected);
    }
    EXPECT_TRUE(r.of("duplicate_plugin_key").empty());
    // Ordering a further window is not the main window's hook.
    EXPECT_EQ(r.of("hidden_at_launch_hook").size(), 1u);
}

TEST(NimbrelLaunch, UntitledFileReachesTheCoreOnlyAfterLaunch) {
    // The untitled request made before launch finishes is answered without reaching the core. Each
    // of the two later requests is preceded by its core call.
    Transcript r = run({op("untitled_file"), op("finish_launching"), op("untitled_file"), op("untitled_file")});
    ASSERT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(r.only({"untitled_file", "did_finish_launching", "core"}), records(R"([
        {"core": "nimbrel_core_main"},
        {"untitled_file": {"answer": true}},
        {"did_finish_launching": {}},
        {"core": "handle_applicationShouldOpenUntitledFile"},
        {"untitled_file": {"answer": true}},
        {"core": "handle_applicationShouldOpenUntitledFile"},
        {"untitled_file": {"answer": true}}])"));
}

TEST(NimbrelLaunch, StaysOpenAfterTheLastWindowCloses) {
    Transcript r = run({op("create_window"), op("close_window", {{"window", 1}}), op("close_window", {{"window", 2}}),
                 op("untitled_file"), call("canRecordAudio")});
    ASSERT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(r.only({"window_closed", "last_window_closed", "terminate", "reply"}), records(R"([
        {"window_closed": {"window": 1}},
        {"window_closed": {"window": 2}},
        {"last_window_closed": {"terminate": false}},
        {"reply": {"line": 5, "method": "canRecordAudio", "result": 0}}])"));
}

TEST(NimbrelLaunch, QuitEndsTheRunWithoutPlayingFurtherLines) {
    Transcript r = run({op("quit"), call("canRecordAudio")});
    ASSERT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(r.of("terminate"), records(R"([{"sender": null, "cancelled": false}])"));
    EXPECT_TRUE(r.of("reply").empty());
}

TEST(NimbrelLaunch, MissingCoreEntriesAreSkippedWithOneLogLineEach) {
    testing_support::TempDir dir;
    struct Case {
        std::string library;
        std::vector<std::string> logged;
        std::vector<std::string> called;
    };
    const std::string main_skipped = "[Nimbrel] Core library entry nimbrel_core_main is not available; call skipped";
    const std::string untitled_skipped =
        "[Nimbrel] Core library entry handle_applicationShouldOpenUntitledFile is not available; call skipped";
    // With an absent library, the main entry is skipped once and the untitled entry twice. The
    // stub library supplies only the main entry, so only the untitled lines are logged.
    const Case cases[] = {
        {(dir / "absent.so").string(), {main_skipped, untitled_skipped, untitled_skipped}, {}},
        {core_stub_main_only(), {untitled_skipped, untitled_skipped}, {"nimbrel_core_main"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.library);
        Options options;
        options.core_library = c.library;
        Transcript r = run({op("untitled_file"), op("untitled_file")}, options);
        ASSERT_EQ(r.status, 0) << r.errors;
        EXPECT_EQ(r.of("nslog"), std::vector<Json>(c.logged.begin(), c.logged.end()));
        // The called entries are recorded as bare strings, so they compare directly with the
        // expected names.
        EXPECT_EQ(r.of("core"), std::vector<Json>(c.called.begin(), c.called.end()));
        // Both requests are still answered.
        EXPECT_EQ(r.of("untitled_file").size(), 2u);
        // NSLog lines reach standard error too.
        EXPECT_NE(r.errors.find(c.logged.back()), std::string::npos);
    }
}

TEST(NimbrelLaunch, BadScriptLinesAreReportedAndSkipped) {
    Transcript r = run({"not json", "[1]", R"({"op": 3})", op("dance"), op("call", {{"method", "x"}}),
                 op("call", {{"channel", kHost}, {"method", "x"}, {"window", 9}}),
                 op("advance", {{"seconds", -1}}), op("finish_launching"), op("finish_launching"),
                 call("canRecordAudio")});
    ASSERT_EQ(r.status, 0) << r.errors;
    std::vector<int> lines;
    for (const Json& e : r.of("script_error")) lines.push_back(e["line"]);
    EXPECT_EQ(lines, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 9}));
    EXPECT_EQ(r.of("reply"), records(R"([{"line": 10, "method": "canRecordAudio", "result": 0}])"));
}

TEST(NimbrelLaunch, ABadLineChangesNothing) {
    // A line is checked whole before any of it is applied.
    struct Case {
        const char* name;
        std::string line;
        std::string check;
        const char* reply;
    };
    // In each line the first field is valid and the second is not. Since neither is applied, the
    // status stays undetermined (0) and the user still grants (true).
    const Case cases[] = {
        {"status kept", op("microphone", {{"status", "authorized"}, {"user_grants", "yes"}}), call("canRecordAudio"),
         R"([{"line": 2, "method": "canRecordAudio", "result": 0}])"},
        {"answer kept", op("microphone", {{"user_grants", false}, {"status", "maybe"}}), call("requestRecordAudio"),
         R"([{"line": 2, "method": "requestRecordAudio", "result": true}])"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Transcript r = run({c.line, c.check});
        ASSERT_EQ(r.status, 0) << r.errors;
        ASSERT_EQ(r.of("script_error").size(), 1u);
        EXPECT_EQ(r.of("script_error")[0]["line"], 1);
        EXPECT_EQ(r.of("reply"), records(c.reply));
    }
}

TEST(NimbrelLaunch, UnreadableScriptEndsWithAMessage) {
    testing_support::TempDir dir;
    // A folder opens, but reading it fails.
    for (const std::string& path : {(dir / "none").string(), dir.str()}) {
        SCOPED_TRACE(path);
        Options options;
        options.script_path = path;
        Transcript r = run({}, options);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.errors.find("cannot read the UI script " + path), std::string::npos) << r.errors;
        // Only the launch itself was recorded.
        EXPECT_EQ(r.records.size(), 1u);
    }
}

TEST(NimbrelLaunch, UnopenableTranscriptEndsBeforeLaunching) {
    testing_support::TempDir dir;
    // Neither a transcript inside a missing directory nor the directory itself can be opened.
    for (const std::string& path : {(dir / "none" / "transcript").string(), dir.str()}) {
        SCOPED_TRACE(path);
        Options options;
        options.transcript_path = path;
        // Loading the main window would log that this library is missing.
        options.core_library = (dir / "absent.so").string();
        Transcript r = run({call("canRecordAudio")}, options);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.errors.find("cannot open the UI transcript " + path), std::string::npos) << r.errors;
        // No "[Nimbrel]" line means the main window never loaded, so the run ended before
        // launching.
        EXPECT_EQ(r.errors.find("[Nimbrel]"), std::string::npos) << r.errors;
    }
}

TEST(NimbrelLaunch, WithoutAScriptItServesUntilASignal) {
    Options options;
    // With an empty script path there is no script; terminate_after_launch ends the run, which
    // records a terminate with a null sender.
    options.script_path = "";
    options.terminate_after_launch = true;
    Transcript r = run({}, options);
    ASSERT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(r.only({"did_finish_launching", "activate", "terminate"}), records(R"([
        {"did_finish_launching": {}},
        {"activate": {"ignoring_other_apps": true}},
        {"terminate": {"sender": null, "cancelled": false}}])"));
}

// The empty pre-login section, as ELF can carry it.
std::optional<std::uint64_t> section_size(const std::string& path, std::string_view name) {
    std::ifstream in(path, std::ios::binary);
    // A missing file reads as empty bytes, so the size check below returns no value.
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    if (bytes.size() < sizeof(Elf64_Ehdr)) return std::nullopt;
    Elf64_Ehdr eh;
    std::memcpy(&eh, bytes.data(), sizeof eh);
    auto header = [&](std::size_t i) {
        Elf64_Shdr sh;
        // Header i sits at e_shoff plus i section-header sizes from the start of the file.
        std::memcpy(&sh, bytes.data() + eh.e_shoff + i * sizeof(Elf64_Shdr), sizeof sh);
        return sh;
    };
    // The whole header table must lie inside the file before header() is called for any index.
    if (eh.e_shoff + eh.e_shnum * sizeof(Elf64_Shdr) > bytes.size()) return std::nullopt;
    // The header of the section holding the section names.
    Elf64_Shdr names = header(eh.e_shstrndx);
    for (std::size_t i = 0; i < eh.e_shnum; ++i) {
        Elf64_Shdr sh = header(i);
        // Compares the NUL-terminated name at sh_name inside the name table with the requested
        // name.
        if (bytes.c_str() + names.sh_offset + sh.sh_name == name) return sh.sh_size;
    }
    return std::nullopt;
}

TEST(NimbrelBuild, BothExecutablesCarryTheEmptyPreLoginSection) {
    for (const std::string& exe : {std::string(NIMBREL_BIN), std::string(NIMBREL_SERVICE_BIN)}) {
        SCOPED_TRACE(exe);
        // The section must exist and have size zero; an absent section gives no value and fails.
        EXPECT_EQ(section_size(exe, "__cgpreloginapp"), std::optional<std::uint64_t>(0));
    }
}

TEST(NimbrelBuild, EntitlementsFileGrantsWhatTheAppNeeds) {
    std::string plist = testing_support::read_file(std::string(NIMBREL_SOURCE_DIR) + "/app/macos/Runner/Runner.entitlements");
    const std::pair<const char*, const char*> expected[] = {
        {"com.apple.security.app-sandbox", "false"},
        {"com.apple.security.cs.allow-jit", "true"},
        {"com.apple.security.device.audio-input", "true"},
        {"com.apple.security.get-task-allow", "true"},
        {"com.apple.security.network.client", "true"},
    };
    for (const auto& [key, value] : expected) {
        auto at = plist.find(std::string("<key>") + key + "</key>");
        ASSERT_NE(at, std::string::npos) << key;
        // Skips 11 characters, "<key>" (5) plus "</key>" (6), past the key name, so the search
        // finds the value's opening '<'.
        auto next = plist.find('<', at + std::strlen(key) + 11);
        // Matches a self-closing value element, such as "<false/>", which is the value's length
        // plus 3 characters.
        EXPECT_EQ(plist.compare(next, std::strlen(value) + 3, std::string("<") + value + "/>"), 0) << key;
    }
}

}  // namespace
