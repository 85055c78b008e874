/*
 * Tests the trusted device list: its exact JSON form and parser, the ninety-day expiry applied on
 * store and on load, the in-memory cache, removal by hardware id and the size limit. The list
 * lives in Config2's trusted_devices as text sealed through password_security, and stored_json
 * opens it back to JSON. plant_stored writes raw text into the record and resets the cache with a
 * clock fixed at kNow, as after a restart. File writes are detected with mark and
 * written_since_mark on config2_path().
 */
#include "config/trusted_devices.h"

#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "base/log.h"
#include "config/password_security.h"
#include "fixtures/settings_env.h"
#include "support/temp_dir.h"

namespace {

using namespace settings_test;
using config::TrustedDevice;
using config::TrustedDevices;

// Ninety days in milliseconds: 90 × 86,400,000 = 7,776,000,000, the unit of each entry's time.
constexpr std::int64_t kNinetyDays = 7776000000;

class TrustedDevicesTest : public SettingsEnv {
protected:
    // The opened JSON of what Config2 holds now.
    static std::string stored_json() {
        auto opened = password_security::decrypt_stored(config::config2_snapshot().trusted_devices);
        // A failed open fails the test but still returns whatever value came back, so the caller's
        // comparison also runs.
        EXPECT_TRUE(opened.opened);
        return opened.value;
    }
    // Puts `text` into Config2 as the stored list (without going through the
    // store) and forgets the cache, as after a restart.
    static void plant_stored(const std::string& text) {
        config::CONFIG2().write()->trusted_devices = text;
        // Gives the reset cache a clock that always returns kNow, so expiry in later loads is
        // measured from kNow.
        config::reset_trusted_devices_for_tests([] { return kNow; });
    }
    static std::string seal(const std::string& json) {
        // Seals with kTrustedDevicesLimit, so planted text can be opened both by stored_json and
        // by loading the list.
        return password_security::encrypt_for_store(json, password_security::kTrustedDevicesLimit);
    }
};

// Fields come in the order hwid, time, id, name, platform, with hwid as a number array, JSON
// escapes in strings and no spaces. The output must parse back to the same list, and an empty list
// writes as [].
TEST_F(TrustedDevicesTest, JsonFormExact) {
    // Covers a negative time, a byte of 255, a name needing quote and newline escapes, and an
    // entry with every field empty.
    TrustedDevices list{{{0, 1, 255}, -5, "id1", "na\"me\n", "Mac OS"}, {{}, kNow, "", "", ""}};
    const std::string json = config::trusted_devices_json(list);
    EXPECT_EQ(json,
              "[{\"hwid\":[0,1,255],\"time\":-5,\"id\":\"id1\",\"name\":\"na\\\"me\\n\",\"platform\":\"Mac OS\"},"
              "{\"hwid\":[],\"time\":1767225600000,\"id\":\"\",\"name\":\"\",\"platform\":\"\"}]");
    EXPECT_EQ(config::parse_trusted_devices(json), list);
    EXPECT_EQ(config::trusted_devices_json({}), "[]");
}

// Accepted: keys in any order, unknown keys skipped whatever their value, each entry as an object
// or a five-element array, and whitespace around tokens. Rejected: wrong array length, a missing
// or repeated key, hwid bytes above 255 or a non-array hwid, time that is fractional or past
// int64, a wrong field type, a top-level object, trailing text, null entries and empty input.
TEST_F(TrustedDevicesTest, ParseRules) {
    const TrustedDevice want{{1, 2}, 9, "i", "n", "p"};
    const std::string good[] = {
        R"([{"platform":"p","name":"n","id":"i","time":9,"hwid":[1,2]}])",
        R"([{"hwid":[1,2],"extra":{"x":[1]},"time":9,"id":"i","name":"n","platform":"p"}])",
        R"([[[1,2],9,"i","n","p"]])",
        " [ { \"hwid\" : [1,2], \"time\" : 9, \"id\" : \"i\", \"name\" : \"n\", \"platform\" : \"p\" } ] ",
    };
    for (const auto& text : good) {
        auto list = config::parse_trusted_devices(text);
        ASSERT_TRUE(list.has_value()) << text;
        EXPECT_EQ(*list, TrustedDevices{want}) << text;
    }
    const std::string bad[] = {
        R"([[[1,2],9,"i","n"]])",                                                  // four values
        R"([[[1,2],9,"i","n","p","x"]])",                                          // six values
        R"([{"hwid":[1,2],"time":9,"id":"i","name":"n"}])",                        // missing key
        R"([{"hwid":[1,2],"time":9,"time":9,"id":"i","name":"n","platform":"p"}])",  // key given twice
        R"([{"hwid":[256],"time":9,"id":"i","name":"n","platform":"p"}])",
        R"([{"hwid":"ab","time":9,"id":"i","name":"n","platform":"p"}])",
        R"([{"hwid":[1],"time":9.5,"id":"i","name":"n","platform":"p"}])",
        R"([{"hwid":[1],"time":9223372036854775808,"id":"i","name":"n","platform":"p"}])",
        R"([{"hwid":[1],"time":9,"id":1,"name":"n","platform":"p"}])",
        R"({"hwid":[1],"time":9,"id":"i","name":"n","platform":"p"})",
        R"([{"hwid":[1],"time":9,"id":"i","name":"n","platform":"p"}] x)",
        R"([null])",
        "",
    };
    for (const auto& text : bad) EXPECT_FALSE(config::parse_trusted_devices(text).has_value()) << text;
}

// An entry is kept while kNow minus its time is at most kNinetyDays, so exactly ninety days stays,
// one millisecond older goes and future times stay. Entry 4 is dropped because its time plus
// kNinetyDays would overflow int64, while entry 5, kNinetyDays below the maximum, is the largest
// kept. INT64_MIN counts as long expired.
TEST_F(TrustedDevicesTest, ExpiryAtExactlyNinetyDaysAndOverflow) {
    const TrustedDevices list{
        device({1}, kNow - kNinetyDays),      // exactly 90 days: kept
        device({2}, kNow - kNinetyDays - 1),  // a millisecond older: dropped
        device({3}, kNow + 1000),             // from the future: kept
        device({4}, std::numeric_limits<std::int64_t>::max()),  // expiry would overflow
        device({5}, std::numeric_limits<std::int64_t>::max() - kNinetyDays),  // the largest that fits
        device({6}, std::numeric_limits<std::int64_t>::min()),
    };
    // Indices 0, 2 and 4 survive, in their original order.
    const TrustedDevices kept{list[0], list[2], list[4]};

    // Storing applies expiry too, so the sealed record already holds only the kept entries.
    config::store_trusted_devices(list);
    EXPECT_EQ(config::trusted_devices(), kept);
    EXPECT_EQ(stored_json(), config::trusted_devices_json(kept));

    // Reading an expired entry from the file stores the shortened list at once.
    plant_stored(seal(config::trusted_devices_json(list)));
    mark(config2_path());
    EXPECT_EQ(config::trusted_devices(), kept);
    EXPECT_TRUE(written_since_mark(config2_path()));
    EXPECT_EQ(stored_json(), config::trusted_devices_json(kept));

    // Nothing expired: reading writes nothing.
    plant_stored(seal(config::trusted_devices_json(kept)));
    mark(config2_path());
    EXPECT_EQ(config::trusted_devices(), kept);
    EXPECT_FALSE(written_since_mark(config2_path()));
}

TEST_F(TrustedDevicesTest, CacheServesReadsAfterFirstLoad) {
    config::store_trusted_devices({device({1}, kNow)});
    // The cache holds the list; a changed record does not show until a store.
    config::CONFIG2().write()->trusted_devices = seal("[]");
    EXPECT_EQ(config::trusted_devices().size(), 1u);
    // trusted_devices_bytes gives the JSON of the cached list, not of the record changed by hand.
    EXPECT_EQ(config::trusted_devices_bytes(), config::trusted_devices_json({device({1}, kNow)}));
}

TEST_F(TrustedDevicesTest, UnusableStoredText) {
    // Plain, empty or foreign-sealed: empty, not cached, not overwritten.
    const std::string plain = config::trusted_devices_json({device({1}, kNow)});
    for (const std::string& text : {plain, std::string(), std::string("00") + std::string(40, 'A')}) {
        plant_stored(text);
        mark(config2_path());
        EXPECT_TRUE(config::trusted_devices().empty());
        // loaded stays false, so the next read tries the record again instead of serving an empty
        // list from the cache.
        EXPECT_FALSE(config::TRUSTED_DEVICES_CACHE().read()->loaded);
        EXPECT_FALSE(written_since_mark(config2_path()));
        EXPECT_EQ(config::config2_snapshot().trusted_devices, text);
    }
    // Sealed but not the JSON form: empty and cached; the record stays.
    const std::string bad = seal("{not json");
    plant_stored(bad);
    EXPECT_TRUE(config::trusted_devices().empty());
    // Unlike the unusable texts above, this record opens, so its failed parse is cached as an
    // empty list.
    EXPECT_TRUE(config::TRUSTED_DEVICES_CACHE().read()->loaded);
    EXPECT_EQ(config::config2_snapshot().trusted_devices, bad);
}

// Removal matches whole hardware ids: {1} drops a but not c, whose id {1, 0} only begins with 1,
// and {9} matches nothing.
TEST_F(TrustedDevicesTest, RemoveByHardwareId) {
    config::store_trusted_devices({device({1}, kNow, "a"), device({2}, kNow, "b"), device({1, 0}, kNow, "c"),
                                   device({3}, kNow, "d")});
    config::remove_trusted_devices({{1}, {3}, {9}});
    const TrustedDevices want{device({2}, kNow, "b"), device({1, 0}, kNow, "c")};
    EXPECT_EQ(config::trusted_devices(), want);

    // Nothing matches: the list is still written back.
    mark(config2_path());
    config::remove_trusted_devices({{42}});
    EXPECT_TRUE(written_since_mark(config2_path()));
    EXPECT_EQ(config::trusted_devices(), want);
    config::reset_trusted_devices_for_tests([] { return kNow; });
    EXPECT_EQ(config::trusted_devices(), want);  // as read back from the record
}

// Storing an empty list still writes sealed text that opens to [], rather than clearing the
// record.
TEST_F(TrustedDevicesTest, EmptyListStoresSealedBrackets) {
    config::store_trusted_devices({device({1}, kNow)});
    config::store_trusted_devices({});
    EXPECT_TRUE(password_security::looks_sealed(config::config2_snapshot().trusted_devices));
    EXPECT_EQ(stored_json(), "[]");
    EXPECT_EQ(config::trusted_devices_bytes(), "[]");
}

// The limit is on JSON length: 1,048,576 bytes is stored, while one byte more is refused with a
// log line and no write, leaving both the previous record and the cached list in place.
TEST_F(TrustedDevicesTest, SizeLimit) {
    // overhead is the JSON length of such a device less its six-byte name, so a name of json_size
    // - overhead bytes makes the JSON exactly json_size long.
    const std::size_t overhead = config::trusted_devices_json({device({}, kNow, "")}).size() - 6;  // "laptop"
    auto sized = [&](std::size_t json_size) {
        TrustedDevice d = device({}, kNow, "");
        d.name.assign(json_size - overhead, 'x');
        return TrustedDevices{d};
    };
    // Confirms the sizing before the limit is tested against it.
    ASSERT_EQ(config::trusted_devices_json(sized(1048576)).size(), 1048576u);

    config::store_trusted_devices(sized(1048576));
    EXPECT_EQ(config::trusted_devices(), sized(1048576));
    EXPECT_EQ(stored_json().size(), 1048576u);

    vlog::Capture capture;
    const std::string before = config::config2_snapshot().trusted_devices;
    mark(config2_path());
    config::store_trusted_devices(sized(1048577));
    EXPECT_EQ(capture.messages("vex_common::config"), std::vector<std::string>{"Trusted devices too large: 1048577"});
    EXPECT_FALSE(written_since_mark(config2_path()));
    EXPECT_EQ(config::config2_snapshot().trusted_devices, before);
    EXPECT_EQ(config::trusted_devices(), sized(1048576));
}

}  // namespace
