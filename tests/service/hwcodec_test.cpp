// The hardware-codec requests and the check child, through the real service.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "json/json.h"
#include "service/harness.h"
#include "support/wait.h"

namespace {

using namespace service_harness;
namespace fs = std::filesystem;

// Fixture for the hardware-codec tests: it adds a state snapshot for before/after comparison and
// the start options of the check child.
class HwCodecServiceTest : public ServiceHarness {
protected:
    // The defaulted == compares all three members, so one EXPECT_EQ catches a socket that was
    // rebound (new inode), a rewritten pid file, or any added log line.
    struct Snapshot {
        ino_t socket_inode = 0;
        std::string pid_file;
        std::vector<std::string> log;
        bool operator==(const Snapshot&) const = default;
    };

    Snapshot snapshot() const {
        Snapshot s;
        struct stat st {};
        // lstat looks at the path itself rather than a link target. A missing socket leaves the
        // inode at 0, so two snapshots without a socket still compare equal.
        if (::lstat(socket_path().c_str(), &st) == 0) s.socket_inode = st.st_ino;
        std::error_code ec;
        // The error_code overload keeps exists from throwing. A missing pid file leaves pid_file
        // empty.
        if (fs::exists(pid_path(), ec)) s.pid_file = testing_support::read_file(pid_path());
        s.log = log_lines();
        return s;
    }

    // Starts the service with only --check-hwcodec-config, the argument that makes it run as the
    // check child.
    static StartOptions check_child() {
        StartOptions options;
        options.args = {"--check-hwcodec-config"};
        return options;
    }
};

TEST_F(HwCodecServiceTest, CheckArgumentEndsTheProcessBeforeItTouchesAnything) {
    // Alone: no socket directory, log, configuration or output.
    auto& alone = start(check_child());
    // wait_exit returns an optional, so this passes only when the process ended within the timeout
    // with status 0.
    EXPECT_EQ(alone.wait_exit(), 0);
    EXPECT_FALSE(fs::exists(socket_dir()));
    // An empty HOME means the child wrote no configuration or log there.
    EXPECT_TRUE(fs::is_empty(home()));
    EXPECT_EQ(alone.output(), "");

    // Beside a running service: its socket, pid file and log stay as they are.
    auto& first = start_ready();
    // The service writes its pid file after it starts listening.
    const std::string pid = std::to_string(first.pid());
    ASSERT_EQ(testing_support::wait_file_text(pid_path(), pid), pid);
    ASSERT_TRUE(wait_log("Started ipc_service server at path: "));
    // Taken only after both the pid file and the start log line are in place, so any later
    // difference comes from the child.
    const Snapshot before = snapshot();
    auto& child = start(check_child());
    EXPECT_EQ(child.wait_exit(), 0);
    EXPECT_EQ(snapshot(), before);
    EXPECT_TRUE(first.running());
    // With the default 0 ms timeout, the socket must accept right away.
    EXPECT_TRUE(RawClient::connect(socket_path()).has_value());
}

// {"t":"HwCodecConfig","c":<text as a JSON string>}
std::string hwcodec_message(std::string_view text) {
    std::string out;
    // The configuration goes in as a JSON string under "c", not as a nested object, so its quotes
    // arrive escaped.
    json::Writer(out).tag("HwCodecConfig").content().string(text).end_object();
    return out;
}

constexpr std::string_view kQuery = R"({"t":"HwCodecConfig","c":null})";
// The normalized form: members in a fixed order, "mc_name" dropped, and an empty ram_encode added
// even though the request left it out.
constexpr std::string_view kCompact =
    R"({"signature":9,"ram_encode":[],"ram_decode":[{"name":"hevc_vt","format":"H265","priority":-2,"hwdevice":"AV_HWDEVICE_TYPE_VIDEOTOOLBOX"}]})";

TEST_F(HwCodecServiceTest, HwCodecConfigIsAnsweredStoredAndKeptOverABadText) {
    start_ready();
    auto client = connect();
    ASSERT_TRUE(client.send_frame(kQuery));
    EXPECT_EQ(client.read_frame(), kQuery);  // nothing set yet

    // Members in another order, a skipped "mc_name": answered in the fixed order.
    ASSERT_TRUE(client.send_frame(hwcodec_message(
        R"({"ram_decode":[{"priority":-2,"hwdevice":"AV_HWDEVICE_TYPE_VIDEOTOOLBOX","mc_name":"m","name":"hevc_vt","format":"H265"}],"signature":9})")));
    ASSERT_TRUE(client.send_frame(kQuery));
    EXPECT_EQ(client.read_frame(), hwcodec_message(kCompact));

    // The file holds pretty-printed JSON with two-space indents, inside a TOML triple-quoted
    // multi-line string.
    const std::string stored = read_config("_hwcodec");
    EXPECT_EQ(stored,
              "config = '''\n"
              "{\n"
              "  \"signature\": 9,\n"
              "  \"ram_encode\": [],\n"
              "  \"ram_decode\": [\n"
              "    {\n"
              "      \"name\": \"hevc_vt\",\n"
              "      \"format\": \"H265\",\n"
              "      \"priority\": -2,\n"
              "      \"hwdevice\": \"AV_HWDEVICE_TYPE_VIDEOTOOLBOX\"\n"
              "    }\n"
              "  ]\n"
              "}'''\n");
    struct stat st {};
    ASSERT_EQ(::stat(config_path("_hwcodec").c_str(), &st), 0);
    // Masking with 07777 also keeps the setuid, setgid and sticky bits, so the file must be
    // exactly 0600.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_TRUE(wait_log("set hwcodec config"));

    // A text that is no configuration changes nothing.
    ASSERT_TRUE(client.send_frame(hwcodec_message(R"({"signature":-1})")));
    ASSERT_TRUE(client.send_frame(kQuery));
    EXPECT_EQ(client.read_frame(), hwcodec_message(kCompact));
    EXPECT_EQ(read_config("_hwcodec"), stored);
    EXPECT_TRUE(wait_log("Invalid hwcodec config ignored: "));
}

TEST_F(HwCodecServiceTest, CheckChildLeavesTheServiceAlone) {
    auto& service = start_ready();
    const std::string pid = std::to_string(service.pid());
    ASSERT_EQ(testing_support::wait_file_text(pid_path(), pid), pid);
    ASSERT_TRUE(wait_log("Started ipc_service server at path: "));
    const Snapshot before = snapshot();

    auto client = connect();
    // A bare tag with no content asks the service to spawn the check child.
    ASSERT_TRUE(client.send_frame(R"({"t":"CheckHwcodec"})"));
    // The child ends at once; the first poll, a second later, sees it.
    ASSERT_TRUE(wait_log("Check hwcodec config, exit with: exit status: 0", 20000ms));

    const Snapshot after = snapshot();
    EXPECT_EQ(after.socket_inode, before.socket_inode);
    EXPECT_EQ(after.pid_file, before.pid_file);
    ASSERT_GE(after.log.size(), before.log.size());
    // The earlier lines must be an unchanged prefix, so the child only appended to the log.
    EXPECT_TRUE(std::equal(before.log.begin(), before.log.end(), after.log.begin()));
    for (std::size_t i = before.log.size(); i < after.log.size(); ++i) {
        const std::string message = log_message(after.log[i]);
        EXPECT_EQ(message.find("Username"), std::string::npos) << message;
        EXPECT_EQ(message.find("Failed to start"), std::string::npos) << message;
    }
    EXPECT_TRUE(service.running());
    ASSERT_TRUE(client.send_frame(kQuery));
    // The null reply shows the child stored no configuration in the service.
    EXPECT_EQ(client.read_frame(), kQuery);
}

}  // namespace
