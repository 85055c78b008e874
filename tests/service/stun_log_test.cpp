// Text from a STUN peer in the real service's log: a reason phrase that
// carries a line feed and an escape sequence stays inside its own line.
#include <algorithm>
#include <string>
#include <vector>

#include "service/harness.h"
#include "support/stun_peer.h"
#include "support/temp_dir.h"

namespace {

using namespace service_harness;
using testing_support::StunBytes;
using testing_support::StunPeer;
using Reply = StunPeer::Reply;

const std::string kForged = "[2099-01-01 00:00:00.000000 +00:00] ERROR [src/forged.cpp:1] forged";

class StunLogTest : public ServiceHarness {};

TEST_F(StunLogTest, AnErrorReasonWithALineFeedAndAnEscapeIsOneEscapedLine) {
    StunPeer peer([](const StunBytes& r, int) {
        StunBytes code{0, 0, 4, 0};
        const std::string reason = "Bad\n" + kForged + "\x1b[2J";
        code.insert(code.end(), reason.begin(), reason.end());
        return std::vector<Reply>{{testing_support::stun_message(0x0111, r, {{0x0009, code}})}};
    });
    StartOptions options;
    options.env["NIMBREL_LOG"] = "debug";
    options.env["NIMBREL_STUN_SERVERS"] = peer.address();
    start_ready(options);
    auto client = connect();
    // Direct UDP turns off: the public IPv6 probe runs.
    ASSERT_TRUE(client.send_frame(R"({"t":"Options","c":{"allow-websocket":"Y","custom-rendezvous-server":"127.0.0.1:9"}})"));
    ASSERT_TRUE(wait_log("Failed to get public IPv6 address: ", 15000ms));

    const auto lines = log_lines();
    std::vector<std::string> mentions;
    for (const auto& l : lines)
        if (l.find("forged") != std::string::npos) mentions.push_back(l);
    ASSERT_EQ(mentions.size(), 1u);
    EXPECT_EQ(log_message(mentions[0]),
              "Failed to get public IPv6 address: STUN error response 400 Bad\\n" + kForged + "\\x1b[2J");
    EXPECT_TRUE(mentions[0].find(" ERROR [") != std::string::npos) << mentions[0];
    for (const auto& l : lines) EXPECT_FALSE(l.starts_with("[2099-")) << l;
    const std::string file = testing_support::read_file(log_path());
    EXPECT_EQ(file.find('\x1b'), std::string::npos);
}

}  // namespace
