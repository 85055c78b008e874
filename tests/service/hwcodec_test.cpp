// The hardware-codec requests and the check child, through the real service.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>

#include "service/harness.h"

namespace {

using namespace service_harness;
namespace fs = std::filesystem;

class HwCodecServiceTest : public ServiceHarness {
protected:
    struct Snapshot {
        ino_t socket_inode = 0;
        std::string pid_file;
        std::vector<std::string> log;
        bool operator==(const Snapshot&) const = default;
    };

    Snapshot snapshot() const {
        Snapshot s;
        struct stat st {};
        if (::lstat(socket_path().c_str(), &st) == 0) s.socket_inode = st.st_ino;
        std::error_code ec;
        if (fs::exists(pid_path(), ec)) s.pid_file = testing_support::read_file(pid_path());
        s.log = log_lines();
        return s;
    }

    // The service writes its pid file after it starts listening.
    bool wait_pid_file(const ServiceProcess& service) const {
        for (int i = 0; i < 1000; ++i) {
            if (snapshot().pid_file == std::to_string(service.pid())) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    static StartOptions check_child() {
        StartOptions options;
        options.args = {"--check-hwcodec-config"};
        return options;
    }
};

TEST_F(HwCodecServiceTest, CheckArgumentEndsTheProcessBeforeItTouchesAnything) {
    // Alone: no socket directory, log, configuration or output.
    auto& alone = start(check_child());
    EXPECT_EQ(alone.wait_exit(), 0);
    EXPECT_FALSE(fs::exists(socket_dir()));
    EXPECT_TRUE(fs::is_empty(home()));
    EXPECT_EQ(alone.output(), "");

    // Beside a running service: its socket, pid file and log stay as they are.
    auto& first = start_ready();
    ASSERT_TRUE(wait_pid_file(first));
    ASSERT_TRUE(wait_log("Started ipc_service server at path: "));
    const Snapshot before = snapshot();
    auto& child = start(check_child());
    EXPECT_EQ(child.wait_exit(), 0);
    EXPECT_EQ(snapshot(), before);
    EXPECT_TRUE(first.running());
    EXPECT_TRUE(RawClient::connect(socket_path()).has_value());
}

}  // namespace
