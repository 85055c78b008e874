/*
 * Tests that apply a base64 custom client configuration and check the global names and option maps
 * it leaves. Decoding accepts only strict, padded standard base64. A config that fails to decode
 * or to parse changes nothing and logs one message. A valid one takes its product name only from
 * an ordinary single path component, and sorts default and override settings into display, local,
 * server and fixed maps; other top-level string fields become custom strings. The fixture resets
 * names and maps around each test, and looping tests also reset per case so cases do not leak into
 * each other.
 */
#include "common/custom_client.h"

#include <sodium.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "base/log.h"
#include "config/option_maps.h"
#include "config/paths.h"

namespace {

using config::OptionMap;

std::string b64(std::string_view bytes) {
    // The encoded length counts the terminating NUL, so the string has room for it and is then cut
    // at it.
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
}

class CustomClientTest : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    static void reset() {
        config::reset_names_for_test();
        config::reset_option_maps_for_test();
    }
    static std::string product() { return config::PRODUCT_NAME().snapshot(); }
    static bool all_maps_empty() {
        // All eight maps that applying a config can fill.
        for (auto* m : {&config::OVERRIDE_OPTIONS(), &config::DEFAULT_OPTIONS(), &config::OVERRIDE_LOCAL_OPTIONS(),
                        &config::DEFAULT_LOCAL_OPTIONS(), &config::OVERRIDE_DISPLAY_OPTIONS(),
                        &config::DEFAULT_DISPLAY_OPTIONS(), &config::FIXED_OPTIONS(),
                        &config::CUSTOM_CLIENT_STRINGS()})
            if (!m->read()->empty()) return false;
        return true;
    }
};

TEST_F(CustomClientTest, KeyListsHaveTheirSizesAndMapDashFormsToListedNames) {
    // The counts pin each key list's size, so adding or removing a key must update them.
    EXPECT_EQ(common::display_setting_keys().size(), 29u);
    EXPECT_EQ(common::local_setting_keys().size(), 39u);
    EXPECT_EQ(common::server_setting_keys().size(), 54u);
    EXPECT_EQ(common::builtin_setting_keys().size(), 28u);
    const auto keys = common::setting_key_maps();
    // The dash form is a key that maps to the listed underscore name; the underscore form is not a
    // key, and a camel-case name maps to itself.
    EXPECT_EQ(keys.display.at("view-only"), "view_only");
    EXPECT_FALSE(keys.display.contains("view_only"));
    EXPECT_EQ(keys.local.at("hideAbTagsPanel"), "hideAbTagsPanel");
}

TEST_F(CustomClientTest, StrictBase64) {
    struct Case {
        const char* text;
        bool ok;
        const char* bytes;
    } cases[] = {
        {"QQ==", true, "A"},       {"QUJD", true, "ABC"},    {"", true, ""},
        {"QQ", false, ""},         {"QQ=", false, ""},       {"QR==", false, ""},  // bits after the data
        {"QQ==QQ==", false, ""},   {"Q Q==", false, ""},     {"QQ==\n", false, ""},
        {"QU\nJD", false, ""},     {"QUJD!", false, ""},     {"QUJD-_", false, ""},
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_EQ(common::decode_base64_strict(c.text, out), c.ok) << c.text;
        // The output is checked only on success.
        if (c.ok) {
            EXPECT_EQ(out, c.bytes) << c.text;
        }
    }
}

TEST_F(CustomClientTest, TrimsUnicodeWhiteSpaceOnly) {
    EXPECT_EQ(common::trim_unicode_space(" \t\r\nQQ==\n"), "QQ==");
    // Both ends lose Unicode white space such as the ideographic space, no-break space, line
    // separator and next line; inner white space stays.
    EXPECT_EQ(common::trim_unicode_space("\u3000\u00a0\u2028x y\u0085\u205f"), "x y");
    EXPECT_EQ(common::trim_unicode_space("\u200bx"), "\u200bx");  // zero width space is not white space
    EXPECT_EQ(common::trim_unicode_space(" \n "), "");
    EXPECT_EQ(common::trim_unicode_space("\u00e9"), "\u00e9");
}

TEST_F(CustomClientTest, BadFilesApplyNothingAndSayWhy) {
    struct Case {
        std::string text;
        const char* log;
    } cases[] = {
        {b64(R"({"app-name":"X","password":"p"})").substr(0, 30), "Failed to decode custom client config"},
        {"eyJhcHAtbmFtZSI6IlgifQ", "Failed to decode custom client config"},  // padding missing
        {"eyJhcHAtbmFt\nZSI6IlgifQ==", "Failed to decode custom client config"},
        {b64(R"(["app-name","X"])"), "Failed to parse custom client config"},
        {b64(R"({"app-name":"X"} x)"), "Failed to parse custom client config"},
        {b64(R"({"app-name":"X"}{})"), "Failed to parse custom client config"},
        {b64(""), "Failed to parse custom client config"},
        {b64(R"({"app-name":"X","password":"\ud800"})"), "Failed to parse custom client config"},
        {b64("{\"app-name\":\"X\",\"password\":\"a\x01\"}"), "Failed to parse custom client config"},
    };
    for (const auto& c : cases) {
        reset();
        // The capture starts after the reset, so only messages from applying the config are
        // compared.
        vlog::Capture capture;
        common::apply_custom_client_config(c.text);
        EXPECT_EQ(product(), "Nimbrel") << c.text;
        EXPECT_TRUE(all_maps_empty()) << c.text;
        // Exactly one message per bad file, in the libnimbrel::common log.
        EXPECT_EQ(capture.messages("libnimbrel::common"), std::vector<std::string>{c.log}) << c.text;
    }
}

TEST_F(CustomClientTest, AppNameMustBeOneOrdinaryPathComponent) {
    struct Case {
        const char* json;
        const char* product;
    } cases[] = {
        {R"({"app-name":"My App"})", "My App"},
        {R"({"app-name":"a.b"})", "a.b"},
        {R"({"app-name":1})", "Nimbrel"},
        {R"({"app-name":null})", "Nimbrel"},
        {R"({"app-name":"../etc"})", "Nimbrel"},
        {R"({"app-name":"a/b"})", "Nimbrel"},
        {R"({"app-name":".."})", "Nimbrel"},
        {R"({"app-name":"."})", "Nimbrel"},
        {R"({"app-name":""})", "Nimbrel"},
        {R"({"app-name":"a\u0000b"})", "Nimbrel"},
        {R"({"app-name":"First","app-name":"Second"})", "Second"},
    };
    for (const auto& c : cases) {
        reset();
        common::apply_custom_client_config(b64(c.json));
        EXPECT_EQ(product(), c.product) << c.json;
        // Never taken as a custom string, whatever its value.
        EXPECT_FALSE(config::CUSTOM_CLIENT_STRINGS().read()->contains("app-name")) << c.json;
    }
}

TEST_F(CustomClientTest, SortsSettingsIntoTheMaps) {
    common::apply_custom_client_config(b64(R"({
        "default-settings": {
            "view-only": "Y", "view_only": "U", "theme": "dark", "api-server": "http://a",
            "disable-unlock-pin": "N", "custom_thing-x": "c", "hideAbTagsPanel": "h", "n": 1
        },
        "override-settings": {
            "touch-mode": "Y", "proxy-url": 5, "disable-unlock-pin": "Y", "allow-websocket": "Y"
        },
        "password": "secret", "other": 3, "list": ["x"], "note": "n1", "note": "n2"
    })"));

    // "view-only" sorts before "view_only": the listed name gets "Y" first,
    // then the unmatched underscore form overwrites it in every map.
    EXPECT_EQ(*config::DEFAULT_DISPLAY_OPTIONS().read(),
              (OptionMap{{"view_only", "U"}, {"view-only", "U"}, {"custom_thing_x", "c"},
                         {"custom-thing-x", "c"}}));
    EXPECT_EQ(*config::DEFAULT_LOCAL_OPTIONS().read(),
              (OptionMap{{"theme", "dark"}, {"hideAbTagsPanel", "h"}, {"view_only", "U"},
                         {"view-only", "U"}, {"custom_thing_x", "c"}, {"custom-thing-x", "c"}}));
    EXPECT_EQ(*config::DEFAULT_OPTIONS().read(),
              (OptionMap{{"api-server", "http://a"}, {"view_only", "U"}, {"view-only", "U"},
                         {"custom_thing_x", "c"}, {"custom-thing-x", "c"}}));
    // The override pass runs second and wins.
    EXPECT_EQ(*config::FIXED_OPTIONS().read(),
              (OptionMap{{"disable-unlock-pin", "Y"}, {"view_only", "U"}, {"view-only", "U"},
                         {"custom_thing_x", "c"}, {"custom-thing-x", "c"}}));
    EXPECT_EQ(*config::OVERRIDE_DISPLAY_OPTIONS().read(), (OptionMap{{"touch-mode", "Y"}}));
    EXPECT_TRUE(config::OVERRIDE_LOCAL_OPTIONS().read()->empty());
    EXPECT_EQ(*config::OVERRIDE_OPTIONS().read(), (OptionMap{{"allow-websocket", "Y"}}));
    EXPECT_EQ(*config::CUSTOM_CLIENT_STRINGS().read(), (OptionMap{{"password", "secret"}, {"note", "n2"}}));
    EXPECT_EQ(product(), "Nimbrel");
}

TEST_F(CustomClientTest, ViewOnlyInDashFormGoesToTheDisplayMapAlone) {
    // A listed dash name lands in its own map alone, unlike unmatched names, which go to every
    // default-side map.
    common::apply_custom_client_config(b64(R"({"default-settings":{"view-only":"Y"}})"));
    EXPECT_EQ(*config::DEFAULT_DISPLAY_OPTIONS().read(), (OptionMap{{"view_only", "Y"}}));
    EXPECT_TRUE(config::DEFAULT_OPTIONS().read()->empty());
    EXPECT_TRUE(config::FIXED_OPTIONS().read()->empty());
}

TEST_F(CustomClientTest, UnmatchedNamesDifferingInDashAndUnderscoreEndWithTheUnderscoreValue) {
    // "a-b" sorts before "a_b", so the latter is visited last and wins both keys.
    common::apply_custom_client_config(b64(R"({"default-settings":{"a_b":"under","a-b":"dash"}})"));
    for (auto* m : {&config::DEFAULT_DISPLAY_OPTIONS(), &config::DEFAULT_LOCAL_OPTIONS(),
                    &config::DEFAULT_OPTIONS(), &config::FIXED_OPTIONS()})
        EXPECT_EQ(*m->read(), (OptionMap{{"a-b", "under"}, {"a_b", "under"}}));
}

TEST_F(CustomClientTest, SettingsThatAreNotAnObjectChangeNothing) {
    // A string, a number, an array, an empty object and null all leave every map empty.
    for (const char* settings : {R"("x")", "1", R"(["a"])", "{}", "null"}) {
        reset();
        common::apply_custom_client_config(
            b64(std::string(R"({"default-settings":)") + settings + R"(,"override-settings":)" + settings + "}"));
        EXPECT_TRUE(all_maps_empty()) << settings;
    }
}

}  // namespace
