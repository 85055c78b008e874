/*
 * Tests how a device ID is derived from link-layer addresses and from the host name, and how
 * auto_id chooses between the two by a fixed option. Table cases feed address lists to
 * id_from_link_addresses, and a log capture checks that the generated ID is reported. The auto_id
 * cases reset the option maps before each write, so one case's option cannot reach the next.
 */
#include "config/device_id.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "config/option_maps.h"
#include "config/paths.h"

namespace {

using config::Bytes;

// The first address of at least six bytes that are not all zero is chosen, even when its masked
// value is 0. Its bytes 2 to 5 are read most significant first, so 0xFFFFFFFF masked to 0x1FFFFFFF
// gives 536870911.
TEST(IdFromLinkAddresses, FirstNonZeroAddressGivesLow29BitsOfItsLastFourBytes) {
    struct Case {
        const char* name;
        std::vector<Bytes> addresses;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"no interfaces", {}, std::nullopt},
        {"only zero addresses", {Bytes(6, 0), Bytes(6, 0)}, std::nullopt},
        {"zero entries skipped", {Bytes(6, 0), {0x02, 0x42, 0x00, 0x00, 0x01, 0x02}, {0, 0, 0, 0, 0, 9}}, "258"},
        {"short addresses skipped", {{0x01, 0x02, 0x03}, Bytes{}, {0, 0, 0, 0, 0, 5}}, "5"},
        {"bytes after six ignored", {{0, 0, 0, 0, 0, 0, 0xAA, 0xBB}, {0, 0, 0, 0, 1, 0, 1, 1}}, "256"},
        {"most significant first", {{0xAA, 0xBB, 0x01, 0x02, 0x03, 0x04}}, "16909060"},
        {"top bits of byte 2 dropped", {{0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}}, "536870911"},
        {"non-zero only in ignored bytes", {{0x01, 0x00, 0xE0, 0x00, 0x00, 0x00}}, "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(config::id_from_link_addresses(c.addresses), c.want);
    }
    // Addresses that differ only in what does not count give the same ID.
    const std::vector<Bytes> a{{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}};
    // Byte 2 is 0x33 here and 0xF3 there, and both keep 0x13 in their low five bits; bytes 0 and 1
    // never count.
    const std::vector<Bytes> b{{0x99, 0x88, 0xF3, 0x44, 0x55, 0x66}};
    EXPECT_EQ(config::id_from_link_addresses(a), config::id_from_link_addresses(b));
}

TEST(IdFromLinkAddresses, LogsTheGeneratedId) {
    vlog::Capture capture;
    // Bytes 4 and 5 are 0x30 0x39, so the ID is 0x3039, which is 12345.
    const std::vector<Bytes> addresses{{0, 0, 0, 0, 0x30, 0x39}};
    EXPECT_EQ(config::id_from_link_addresses(addresses), "12345");
    EXPECT_EQ(capture.messages("vex_common::config"), std::vector<std::string>{"Generated id 12345"});
}

TEST(IdFromHostName, SpacesBecomeDashesAndFailureFallsBack) {
    EXPECT_EQ(config::id_from_host_name(std::string("Office Mac mini")), "Office-Mac-mini");
    // Only the space character is replaced; the tab stays.
    EXPECT_EQ(config::id_from_host_name(std::string(" a\tb ")), "-a\tb-");
    EXPECT_EQ(config::id_from_host_name(std::string("")), "") << "no fall-back for an empty name";

    // The error's text is quoted in the log before the address-based ID is used instead.
    vlog::Capture capture;
    auto id = config::id_from_host_name(vex::fail(vex::ErrorKind::InvalidData, "Hostname not valid UTF-8"));
    EXPECT_TRUE(capture.contains("Failed to get hostname, \"Hostname not valid UTF-8\", fallback to auto id"));
    EXPECT_EQ(id, config::id_from_mac());
}

TEST(AutoId, HostNameOnlyWhenTheSwitchIsExactlyY) {
    auto host = vex_common::host_name();
    ASSERT_TRUE(host.has_value());
    std::string want = *host;
    std::replace(want.begin(), want.end(), ' ', '-');

    // The match is exact and case-sensitive: only "Y" selects the host name, and with the option
    // absent after the final reset the address ID is used too.
    for (const auto& [value, uses_host] : {std::pair{"Y", true}, {"y", false}, {"yes", false}, {"", false}}) {
        config::reset_option_maps_for_test();
        config::FIXED_OPTIONS().write()->insert_or_assign("allow-hostname-as-id", value);
        EXPECT_EQ(config::auto_id(), uses_host ? std::optional(want) : config::id_from_mac()) << value;
    }
    config::reset_option_maps_for_test();
    EXPECT_EQ(config::auto_id(), config::id_from_mac());
}

}  // namespace
