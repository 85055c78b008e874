// Privacy mode as the running service reaches it: the implementation switch
// of an option change and the turn-off of the close sequence.
#include <map>
#include <string>

#include "ipc/data.h"
#include "service/harness.h"

namespace {

using namespace service_harness;
using ipc::Data;
using Map = std::map<std::string, std::string>;

// The debug record of the registry when it creates the active provider, with
// the value its cached option snapshot held at that moment.
std::string created_with(const std::string& cached) {
    return "Creating the privacy mode provider privacy_mode_impl_macos (cached privacy-mode-impl-key: \"" + cached +
           "\")";
}

class PrivacySwitchTest : public ServiceHarness {
protected:
    StartOptions debug_log(std::vector<std::string> args = {}) {
        StartOptions options;
        options.args = std::move(args);
        options.env["NIMBREL_LOG"] = "debug";
        return options;
    }
    int count_log(const std::string& message) const {
        int n = 0;
        for (const auto& line : log_lines())
            if (log_message(line) == message) ++n;
        return n;
    }
};

TEST_F(PrivacySwitchTest, OptionsSwitchTheImplementationBeforeTheMapIsStored) {
    start_ready(debug_log());
    auto client = connect();
    ASSERT_TRUE(client.send_frame(Data(Data::Options{Map{{"privacy-mode-impl-key", "privacy_mode_impl_other"},
                                                         {"a", "1"}}}).to_json()));
    ASSERT_EQ(client.read_frame(), R"({"t":"Options","c":null})");
    // The provider was created (its options snapshot taken) while the stored
    // options did not hold the key yet; the map was stored afterwards.
    EXPECT_EQ(count_log(created_with("")), 1);
    EXPECT_NE(read_config("2").find("privacy_mode_impl_other"), std::string::npos);

    // Later changes switch to the same provider: no new one.
    ASSERT_TRUE(client.send_frame(
        Data(Data::Options{Map{{"privacy-mode-impl-key", "privacy_mode_impl_macos"}}}).to_json()));
    ASSERT_EQ(client.read_frame(), R"({"t":"Options","c":null})");
    ASSERT_TRUE(client.send_frame(Data(Data::Options{Map{{"b", "2"}}}).to_json()));
    ASSERT_EQ(client.read_frame(), R"({"t":"Options","c":null})");
    EXPECT_EQ(count_log(created_with("")), 1);
    EXPECT_EQ(count_log(created_with("privacy_mode_impl_other")), 0);
}

TEST_F(PrivacySwitchTest, OptionsWithoutTheKeyLeavePrivacyModeAlone) {
    start_ready(debug_log());
    auto client = connect();
    ASSERT_TRUE(client.send_frame(Data(Data::Options{Map{{"a", "1"}}}).to_json()));
    ASSERT_EQ(client.read_frame(), R"({"t":"Options","c":null})");
    EXPECT_EQ(count_log(created_with("")), 0);
}

TEST_F(PrivacySwitchTest, CloseTurnsPrivacyModeOffOnlyForServerRole) {
    // A default the snapshot of the merged options shows when close creates
    // the provider.
    write_custom_client({R"("default-settings":{"privacy-mode-impl-key":"x"})"});
    // "--other" first: both runs write one log file.
    for (const std::string role : {"--other", "--server"}) {
        SCOPED_TRACE(role);
        auto& service = start_ready(debug_log({role}));
        auto client = connect();
        ASSERT_TRUE(client.send_frame(Data(Data::Close{}).to_json()));
        EXPECT_EQ(service.wait_exit(), 255);
        EXPECT_EQ(count_log(created_with("x")), role == "--server" ? 1 : 0);
    }
}

}  // namespace
