// The close sequence of the real service, for each role of its first
// argument, with a recording "open" first on PATH.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "ipc/data.h"
#include "service/harness.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace {

using namespace service_harness;
using ipc::Data;
namespace fs = std::filesystem;
using WallClock = std::chrono::system_clock;

constexpr const char* kClose = R"({"t":"Close"})";

// What the recording "open" saw when it ran.
struct OpenRecord {
    double started = 0;   // wall time, seconds
    bool socket_present = true;
    std::vector<std::string> args;
};

double wall_seconds() {
    return std::chrono::duration<double>(WallClock::now().time_since_epoch()).count();
}

// True once the service's standard output holds `text`.
bool eventually_contains(const ServiceProcess& service, std::string_view text) {
    return testing_support::wait_until([&] { return service.output().find(text) != std::string::npos; }, 5s);
}

class CloseTest : public ServiceHarness {
protected:
    void SetUp() override {
        ServiceHarness::SetUp();
        bin_ = root() / "bin";
        fs::create_directories(bin_);
        record_ = root() / "open-record.txt";
        calls_ = root() / "open-calls.txt";
        const fs::path script = bin_ / "open";
        // Writes to a temporary name first so the test never reads half a record.
        testing_support::write_file(script,
                                    "#!/bin/sh\n"
                                    "echo called >> '" + calls_.string() + "'\n"
                                    "{ date +%s.%N\n"
                                    "  if [ -e '" + main_socket() + "' ]; then echo present; else echo gone; fi\n"
                                    "  printf '%s\\n' \"$@\"; } > '" + record_.string() + ".tmp'\n"
                                    "mv '" + record_.string() + ".tmp' '" + record_.string() + "'\n"
                                    "echo open-ran-with-inherited-stdout\n");
        fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    }

    std::string main_socket() const { return socket_dir() + "/ipc"; }

    StartOptions with_args(std::vector<std::string> args) {
        StartOptions options;
        options.args = std::move(args);
        const char* path = std::getenv("PATH");
        options.env["PATH"] = bin_.string() + ":" + (path ? path : "/usr/bin:/bin");
        return options;
    }

    // A stand-in for the desktop application's socket file.
    void plant_main_socket() {
        fs::create_directories(socket_dir());
        testing_support::write_file(main_socket(), "");
    }

    std::optional<OpenRecord> read_record() const {
        if (!fs::exists(record_)) return std::nullopt;
        std::ifstream in(record_);
        OpenRecord r;
        std::string line;
        std::getline(in, line);
        r.started = std::stod(line);
        std::getline(in, line);
        r.socket_present = line == "present";
        while (std::getline(in, line)) r.args.push_back(line);
        return r;
    }

    // How many times "open" ran.
    std::size_t open_calls() const {
        std::ifstream in(calls_);
        std::size_t n = 0;
        for (std::string line; std::getline(in, line);) ++n;
        return n;
    }

    std::size_t count_log(std::string_view message) const {
        return std::ranges::count_if(log_lines(), [&](const auto& line) { return log_message(line) == message; });
    }

    fs::path bin_;
    fs::path record_;
    fs::path calls_;
};

TEST_F(CloseTest, WithoutOptionRemovesTheMainSocketRelaunchesAndExits255) {
    plant_main_socket();
    auto& service = start_ready(with_args({}));
    auto first = connect();
    const double sent = wall_seconds();
    ASSERT_TRUE(first.send_frame(kClose));

    // Other connections are served while the close sequence waits.
    auto second = connect();
    ASSERT_TRUE(second.send_frame(Data(Data::NatType{}).to_json()));
    EXPECT_EQ(second.read_frame(), R"({"t":"NatType","c":0})");
    EXPECT_FALSE(fs::exists(record_)) << "answered before open ran";

    const auto status = service.wait_exit(20000ms);
    const double ended = wall_seconds();
    ASSERT_EQ(status, 255);
    const auto record = read_record();
    ASSERT_TRUE(record);
    EXPECT_FALSE(record->socket_present) << "the main socket file goes before open runs";
    EXPECT_FALSE(fs::exists(main_socket()));
    EXPECT_EQ(record->args, (std::vector<std::string>{"-n", "/Applications/" + app_name() + ".app"}));
    // About 1.5 s after the request, then about 0.3 s to the end; the upper
    // bound only catches a wait that never ends. The end is measured from the
    // request: a slow start of "open" shortens the time after its record.
    EXPECT_GE(record->started - sent, 1.45);
    EXPECT_LT(record->started - sent, 10.0);
    EXPECT_GE(ended - sent, 1.75);
    EXPECT_TRUE(eventually_contains(service, "open-ran-with-inherited-stdout"));
    EXPECT_TRUE(wait_log("Receive close message", 0ms));
    // Its own socket file stays for the next start's single-instance rule.
    EXPECT_TRUE(fs::exists(socket_path()));
}

TEST_F(CloseTest, OtherRolesEndAtOnceWithoutTouchingTheMainSocket) {
    for (const std::string role : {"--server", "--other"}) {
        SCOPED_TRACE(role);
        plant_main_socket();
        auto& service = start_ready(with_args({role}));
        auto client = connect();
        ASSERT_TRUE(client.send_frame(kClose));
        EXPECT_EQ(service.wait_exit(), 255);
        EXPECT_TRUE(fs::exists(main_socket()));
        EXPECT_FALSE(fs::exists(record_)) << "nothing is started";
        EXPECT_TRUE(wait_log("Receive close message", 0ms));
    }
}

TEST_F(CloseTest, ASecondCloseWhileTheFirstRunsGoesNoFurther) {
    auto& service = start_ready(with_args({}));
    auto first = connect();
    auto second = connect();
    ASSERT_TRUE(first.send_frame(kClose));
    ASSERT_TRUE(wait_log("Receive close message"));
    // Sent while the first waits before starting the application.
    ASSERT_TRUE(second.send_frame(kClose));
    EXPECT_TRUE(testing_support::wait_until([&] { return count_log("Receive close message") == 2; }, 5s));
    ASSERT_EQ(service.wait_exit(20000ms), 255);
    ASSERT_TRUE(testing_support::wait_until([&] { return fs::exists(record_); }, 5s));
    EXPECT_EQ(open_calls(), 1u);
}

TEST_F(CloseTest, ReleasesHeldKeysAfterTheCloseMessageAndBeforePrivacyModeOff) {
    // Both runs write one log file; each reads the lines after its start.
    for (const std::string role : {"--other", "--server"}) {
        SCOPED_TRACE(role);
        const std::size_t start = log_lines().size();
        auto options = with_args({role});
        options.env["NIMBREL_LOG"] = "debug";
        auto& service = start_ready(options);
        auto client = connect();
        ASSERT_TRUE(client.send_frame(kClose));
        EXPECT_EQ(service.wait_exit(), 255);
        const auto lines = log_lines();
        auto find = [&](std::string_view text) {
            for (std::size_t i = start; i < lines.size(); ++i)
                if (lines[i].find(text) != std::string::npos) return i;
            return lines.size();
        };
        const std::size_t received = find("] Receive close message");
        const std::size_t released = find("] fix_key_down_timeout_at_exit");
        ASSERT_LT(released, lines.size());
        EXPECT_LT(received, released);
        EXPECT_NE(lines[released].find("INFO [src/server/input_service/"), std::string::npos) << lines[released];
        // Privacy mode is reached (its provider made on first use) only by
        // the server role, and only after the keys are released.
        const std::size_t privacy = find("] Creating the privacy mode provider");
        if (role == "--server") {
            ASSERT_LT(privacy, lines.size());
            EXPECT_LT(released, privacy);
        } else {
            EXPECT_EQ(privacy, lines.size());
        }
    }
}

TEST_F(CloseTest, KeyPairHandedOutBeforeCloseReachesTheFile) {
    fs::create_directories(config_path("").parent_path());
    testing_support::write_file(config_path(""), "key_confirmed = true\n");
    auto& service = start_ready(with_args({"--other"}));
    auto client = connect();
    // The first request makes the pair and stores it on a thread of its own;
    // the close follows at once.
    ASSERT_TRUE(client.send_frame(Data(Data::ConfirmedKey{}).to_json()));
    ASSERT_TRUE(client.send_frame(kClose));
    const auto frame = client.read_frame();
    ASSERT_TRUE(frame);
    auto reply = Data::from_json(*frame);
    ASSERT_TRUE(reply && reply->get_if<Data::ConfirmedKey>() && reply->get_if<Data::ConfirmedKey>()->value);
    ASSERT_EQ(service.wait_exit(), 255);

    // A fresh service reads the same pair back from the file.
    auto& again = start_ready(with_args({"--other"}));
    auto probe = connect();
    ASSERT_TRUE(probe.send_frame(Data(Data::ConfirmedKey{}).to_json()));
    EXPECT_EQ(probe.read_frame(), frame);
    again.stop();
}

}  // namespace
