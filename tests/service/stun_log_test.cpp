// Text from a STUN peer in the real service's log: a reason phrase that
// carries a line feed, an escape sequence, C1 controls, Unicode separators or
// bytes that are not UTF-8 stays inside its own line, and the file stays
// valid UTF-8.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "service/harness.h"
#include "support/stun_peer.h"
#include "support/temp_dir.h"

namespace {

using namespace service_harness;
using testing_support::StunBytes;
using testing_support::StunPeer;
using Reply = StunPeer::Reply;

const std::string kForged = "[2099-01-01 00:00:00.000000 +00:00] ERROR [src/forged.cpp:1] forged";

class StunLogTest : public ServiceHarness {
protected:
    // Starts the service with one STUN peer that answers every request with
    // an error whose reason is `reason`, and waits for the failure line.
    void fail_ipv6_probe_with(const std::string& reason) {
        peer_.emplace([reason](const StunBytes& r, int) {
            StunBytes code{0, 0, 4, 0};
            code.insert(code.end(), reason.begin(), reason.end());
            return std::vector<Reply>{{testing_support::stun_message(0x0111, r, {{0x0009, code}})}};
        });
        StartOptions options;
        options.env["NIMBREL_LOG"] = "debug";
        options.env["NIMBREL_STUN_SERVERS"] = peer_->address();
        start_ready(options);
        auto client = connect();
        // Direct UDP turns off: the public IPv6 probe runs.
        ASSERT_TRUE(client.send_frame(
            R"({"t":"Options","c":{"allow-websocket":"Y","custom-rendezvous-server":"127.0.0.1:9"}})"));
        ASSERT_TRUE(wait_log("Failed to get public IPv6 address: ", 15000ms));
    }

    std::optional<StunPeer> peer_;
};

// "[YYYY-MM-DD HH:MM:SS.ffffff +HH:MM] ": how every record begins.
bool starts_a_record(std::string_view line) {
    constexpr std::string_view shape = "[dddd-dd-dd dd:dd:dd.dddddd +dd:dd] ";
    if (line.size() < shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const bool digit = line[i] >= '0' && line[i] <= '9';
        if (shape[i] == 'd' ? !digit : shape[i] == '+' ? line[i] != '+' && line[i] != '-' : line[i] != shape[i])
            return false;
    }
    return true;
}

TEST_F(StunLogTest, AnErrorReasonWithALineFeedAndAnEscapeIsOneEscapedLine) {
    fail_ipv6_probe_with("Bad\n" + kForged + "\x1b[2J");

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

TEST_F(StunLogTest, AReasonWithC1ControlsUnicodeSeparatorsAndNonUtf8BytesIsOneValidLine) {
    // CSI, NEL, the line and paragraph separators, a bare CSI byte, FF FE.
    const std::string reason = "Bad\xc2\x9b" "2J\xc2\x85" + kForged + "\xe2\x80\xa8" + kForged +
                               "\xe2\x80\xa9" "x\x9b" "2J\xff\xfe" "end";
    fail_ipv6_probe_with(reason);

    const std::string file = testing_support::read_file(log_path());
    EXPECT_TRUE(vex::utf8::is_valid(file));
    for (const std::string raw : {"\xc2\x9b", "\xc2\x85", "\xe2\x80\xa8", "\xe2\x80\xa9", "\x9b", "\xff", "\xfe"})
        EXPECT_EQ(file.find(raw), std::string::npos) << testing::PrintToString(raw);
    std::vector<std::string> mentions;
    for (const auto& l : log_lines()) {
        EXPECT_TRUE(starts_a_record(l)) << l;
        if (l.find("forged") != std::string::npos) mentions.push_back(l);
    }
    ASSERT_EQ(mentions.size(), 1u);
    EXPECT_EQ(log_message(mentions[0]), "Failed to get public IPv6 address: STUN error response 400 "
                                        "Bad\\xc2\\x9b2J\\xc2\\x85" + kForged + "\\xe2\\x80\\xa8" + kForged +
                                            "\\xe2\\x80\\xa9x\\x9b2J\\xff\\xfeend");
}

}  // namespace
