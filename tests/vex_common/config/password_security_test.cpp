/*
 * Tests the sealing of stored secrets. encrypt_for_store turns text into "00" plus base64 of a box
 * keyed by the machine identifier. decrypt_stored opens such text and reports whether it opened
 * and whether the caller should store it again. looks_sealed decides which texts already count as
 * sealed. The key is the identifier cut or zero-padded to 32 bytes. When the identifier cannot be
 * read, machine_uid retries with sleeps and then falls back to the public key of the config key
 * pair, which decrypt_stored can later use to open values sealed that way. The identifier source
 * is swapped through reset_machine_uid_for_tests so that reads, user names and sleeps can be
 * scripted and counted.
 */
#include "config/password_security.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include "base/log.h"
#include "fixtures/identity_env.h"
#include "sys/machine_id.h"

namespace {

using namespace identity_test;
using password_security::decrypt_stored;
using password_security::encrypt_for_store;
using password_security::looks_sealed;

// Returns base64 of n copies of one byte, in the standard alphabet with padding.
// sodium_base64_encoded_len counts the terminating NUL, which pop_back strips. For n = 16 the
// result is 24 characters ending in "==".
std::string b64(std::size_t n, unsigned char fill = 0x41) {
    std::string bytes(n, static_cast<char>(fill));
    std::string out(sodium_base64_encoded_len(n, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), n,
                      sodium_base64_VARIANT_ORIGINAL);
    out.pop_back();
    return out;
}

std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

class PasswordSecurity : public IdentityEnv {};

TEST_F(PasswordSecurity, KnownVectorsAndRoundTrip) {
    const std::pair<std::string, std::string> vectors[] = {
        {"abc", "00jCLhbAjrpJM3PrZBNP+ftMP7mw=="},
        {"123456789", "00dBTX2VbYyJ1uuyRTK5KUtJOry6KXDYHH9Q=="},
    };
    for (const auto& [plain, sealed] : vectors) {
        EXPECT_EQ(encrypt_for_store(plain, 128), sealed);
        EXPECT_EQ(encrypt_for_store(plain, 128), sealed) << "sealing is deterministic";
        // A known vector opens, and store stays false because the text is already sealed.
        auto opened = decrypt_stored(sealed);
        EXPECT_EQ(opened.value, plain);
        EXPECT_TRUE(opened.opened);
        EXPECT_FALSE(opened.store);
    }
    // Opened bytes that are not UTF-8 come back with U+FFFD.
    auto sealed = encrypt_for_store("a\xff", 128);
    EXPECT_EQ(decrypt_stored(sealed).value, "a\xEF\xBF\xBD");
}

TEST_F(PasswordSecurity, KnownVectorThroughTheIoregProgram) {
    auto script = home_ / "ioreg";
    // The fake program prints a single IOPlatformUUID line holding kFixedUid. Sealing "abc" must
    // then match the vector from the fixed source, which shows the identifier is parsed out of
    // that line.
    testing_support::write_file(script, std::string("#!/bin/sh\necho '    \"IOPlatformUUID\" = \"") + kFixedUid + "\"'\n");
    ::chmod(script.c_str(), 0755);
    testing_support::ScopedEnv env("NIMBREL_IOREG", script.string());
    // Both caches are cleared so the next seal runs the program instead of reusing an identifier
    // read earlier.
    sys::reset_ioreg_program_for_tests();
    password_security::reset_machine_uid_for_tests();
    EXPECT_EQ(encrypt_for_store("abc", 128), "00jCLhbAjrpJM3PrZBNP+ftMP7mw==");
    // Cleared again so later tests do not keep using this script.
    sys::reset_ioreg_program_for_tests();
}

TEST_F(PasswordSecurity, KeyIsTheIdentifierCutOrPaddedTo32Bytes) {
    // In the padding case, 5 bytes of "short" plus 27 NULs make 32 bytes, the same key as "short"
    // padded with zeros.
    const std::string first32 = std::string(kFixedUid).substr(0, 32);
    struct Case {
        std::string a, b;
        bool same;
    } cases[] = {
        {kFixedUid, first32 + "ZZZZ", true},          // bytes after 32 do not count
        {"short", std::string("short") + std::string(27, '\0'), true},  // zero padding
        {"short", "shorT", false},
    };
    for (const auto& c : cases) {
        password_security::reset_machine_uid_for_tests(fixed_uid_source(c.a));
        auto sa = encrypt_for_store("value", 128);
        password_security::reset_machine_uid_for_tests(fixed_uid_source(c.b));
        auto sb = encrypt_for_store("value", 128);
        // Sealing is deterministic, so equal sealed texts mean equal keys.
        EXPECT_EQ(sa == sb, c.same) << c.b;
    }
}

TEST(LooksSealed, Rules) {
    // Rules traced by the cases: the prefix must be exactly "00", and the rest must be standard
    // padded base64 with nothing after the padding. It must also decode to at least 16 bytes; 15
    // bytes falls short and 16 passes.
    const std::pair<std::string, bool> cases[] = {
        {"", false},
        {"00", false},
        {"00" + b64(15), false},       // too short to be a box
        {"00" + b64(16), true},
        {"00" + b64(40), true},
        {"01" + b64(16), false},
        {"0" + b64(16), false},
        {"00" + b64(17).substr(0, b64(17).size() - 1), false},  // padding missing
        {"00" + b64(16) + "\n", false},                          // trailing byte
        {"00" + b64(18, 0xFB), true},                            // "+" and "/" alphabet
        {"00" + std::string(24, '-'), false},                    // URL-safe alphabet is not taken
        {"00" + b64(16) + "AAAA", false},                        // data after the padding
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(looks_sealed(text), want) << text;
}

TEST_F(PasswordSecurity, EncryptForStoreRules) {
    vlog::Capture capture;
    const std::string junk = "00" + b64(16);
    // Empty input stays empty rather than being sealed, so an unset secret stays unset.
    EXPECT_EQ(encrypt_for_store("", 128), "");
    // The limit is 128 characters inclusive. The euro sign is three UTF-8 bytes, so 128 of them
    // take 384 bytes and are still sealed.
    EXPECT_TRUE(looks_sealed(encrypt_for_store(std::string(128, 'x'), 128)));
    EXPECT_TRUE(looks_sealed(encrypt_for_store(repeat("\xE2\x82\xAC", 100), 128))) << "characters are counted, not bytes";
    EXPECT_TRUE(looks_sealed(encrypt_for_store(repeat("\xE2\x82\xAC", 128), 128)));
    // No duplicate warning so far, so the later check sees only the one caused by sealing junk.
    EXPECT_FALSE(capture.contains("Duplicate encryption!"));

    // Already sealed: refused and written unchanged.
    EXPECT_EQ(encrypt_for_store(junk, 128), junk);
    EXPECT_TRUE(capture.contains("Duplicate encryption!"));

    // "00" + 15 bytes does not look sealed, so it is sealed like any text.
    const std::string short_box = "00" + b64(15);
    // The "00" prefix alone does not stop sealing. The result is a new sealed text that opens back
    // to short_box.
    auto resealed = encrypt_for_store(short_box, 128);
    EXPECT_NE(resealed, short_box);
    EXPECT_TRUE(resealed.starts_with("00"));
    EXPECT_EQ(decrypt_stored(resealed).value, short_box);
}

TEST_F(PasswordSecurity, OverLongSecretIsStoredEmptyWithAWarningNamingTheField) {
    vlog::Capture capture;
    const std::string secret = "s3cr3t" + std::string(123, 'x');  // 129 characters
    // One character over the limit gives an empty result, not a cut one. The warning names the
    // field passed as the third argument.
    EXPECT_EQ(encrypt_for_store(secret, 128, "unlock_pin"), "");
    auto warnings = capture.messages("vex_common::password_security");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_THAT(warnings[0], testing::HasSubstr("unlock_pin"));
    // No log record may carry the secret, which is checked through its distinctive prefix.
    for (const auto& r : capture.records()) EXPECT_EQ(r.message.find("s3cr3t"), std::string::npos);
}

TEST_F(PasswordSecurity, DecryptStoredRules) {
    struct Case {
        std::string text;
        std::string value;
        bool opened, store;
    };
    const std::string junk = "00" + b64(16);
    const std::string short_box = "00" + b64(15);
    // Text that does not look sealed comes back as is, with store set so the caller seals it.
    // Empty text is neither opened nor re-stored. Text that looks sealed but does not open is kept
    // without store, so it is not sealed a second time.
    const Case cases[] = {
        {"", "", false, false},
        {"plain", "plain", false, true},
        {"00", "00", false, true},
        {junk, junk, false, false},          // sealed elsewhere: kept, not re-stored
        {short_box, short_box, false, true}, // not sealed: asks to be sealed
        {"00jCLhbAjrpJM3PrZBNP+ftMP7mw==", "abc", true, false},
    };
    for (const auto& c : cases) {
        auto got = decrypt_stored(c.text);
        EXPECT_EQ(got.value, c.value) << c.text;
        EXPECT_EQ(got.opened, c.opened) << c.text;
        EXPECT_EQ(got.store, c.store) << c.text;
    }
}

// Scripted state for the identifier source. It counts reads, lets exactly read number succeed_on
// succeed, and records each requested sleep instead of sleeping.
struct Recorder {
    int reads = 0;
    int succeed_on = -1;  // read number that succeeds; -1 never
    std::vector<std::chrono::milliseconds> sleeps;
};

// The lambdas capture r by reference, so r must outlive every machine_uid call made with this
// source. The user name is copied into its lambda.
password_security::MachineUidSource recording_source(Recorder& r, std::string user) {
    return {
        .read = [&r]() -> vex::Result<std::string> {
            ++r.reads;
            if (r.reads == r.succeed_on) return std::string(kFixedUid);
            return vex::fail(vex::ErrorKind::Other, "no ioreg");
        },
        .user_name = [user] { return user; },
        .sleep = [&r](std::chrono::milliseconds d) { r.sleeps.push_back(d); },
    };
}

TEST_F(PasswordSecurity, StartupRetryCountsDependOnTheUser) {
    // Only the exact name "root" gets 16 tries. The other names, including "root" with a trailing
    // space, get 8.
    for (const auto& [user, tries] : {std::pair{"root", 16}, {"alice", 8}, {"Unknown", 8}, {"root ", 8}}) {
        SCOPED_TRACE(user);
        config::reset_config_for_tests();
        Recorder r;
        password_security::reset_machine_uid_for_tests(recording_source(r, user));
        vlog::Capture capture;
        auto uid = password_security::machine_uid();
        // Every try failed, then one more read: the public key stands in.
        EXPECT_EQ(r.reads, tries + 1);
        // Each failed try is followed by a 50 ms sleep. The extra read before the fall-back has no
        // sleep, so there are tries sleeps for tries + 1 reads.
        EXPECT_EQ(r.sleeps, std::vector<std::chrono::milliseconds>(tries, std::chrono::milliseconds(50)));
        auto logs = capture.messages("vex_common");
        // That makes tries numbered retry lines plus one final unnumbered line.
        ASSERT_EQ(logs.size(), static_cast<std::size_t>(tries + 1));
        EXPECT_EQ(logs.front(), "Failed to get machine uid in macOS retry #0: no ioreg");
        EXPECT_EQ(logs[tries - 1], "Failed to get machine uid in macOS retry #" + std::to_string(tries - 1) + ": no ioreg");
        EXPECT_EQ(logs.back(), "Failed to get machine uid: no ioreg");
        // The fall-back is the 32-byte public key of the config key pair.
        EXPECT_EQ(uid, config::key_pair().public_key);
        EXPECT_EQ(uid.size(), 32u);
    }
}

TEST_F(PasswordSecurity, IdentifierFoundDuringRetryIsCachedForGood) {
    Recorder r;
    // Read 3 succeeds after two failures, each of which is followed by a sleep.
    r.succeed_on = 3;
    password_security::reset_machine_uid_for_tests(recording_source(r, "alice"));
    auto uid = password_security::machine_uid();
    EXPECT_EQ(std::string(uid.begin(), uid.end()), kFixedUid);
    EXPECT_EQ(r.sleeps.size(), 2u);
    password_security::machine_uid();
    password_security::machine_uid();
    // Later calls reuse the cached identifier, so no read happens after the third.
    EXPECT_EQ(r.reads, 3);
}

TEST_F(PasswordSecurity, LaterFailuresLogAtMostThirtyLines) {
    Recorder r;
    password_security::reset_machine_uid_for_tests(recording_source(r, "alice"));
    vlog::Capture capture;
    // The first call makes 8 tries plus the fall-back read, 9 in all. Each of the 39 later calls
    // makes one read without retries, giving 48.
    for (int i = 0; i < 40; ++i) password_security::machine_uid();
    EXPECT_EQ(r.reads, 8 + 40) << "the fall-back is not cached: each call asks again";
    int plain = 0;
    for (const auto& m : capture.messages("vex_common")) plain += m.starts_with("Failed to get machine uid: ");
    // The unnumbered failure line is logged 30 times although all 40 calls failed.
    EXPECT_EQ(plain, 30);
}

TEST_F(PasswordSecurity, PublicKeyFallbackOpensOnceTheIdentifierIsBack) {
    // Identifier unreadable and no key pair yet: sealing generates a pair and
    // uses its public key.
    Recorder r;
    password_security::reset_machine_uid_for_tests(recording_source(r, "alice"));
    auto sealed = encrypt_for_store("pin-1234", 128);
    ASSERT_TRUE(looks_sealed(sealed));

    // Identifier readable again: the first key fails, the cached pair opens it.
    password_security::reset_machine_uid_for_tests(fixed_uid_source());
    // The identifier key fails on this text, so the public key of the pair held in KEY_PAIR_CACHE
    // is tried next.
    EXPECT_EQ(decrypt_stored(sealed).value, "pin-1234");

    // With the cache emptied, the pair the storing thread wrote to the file opens it.
    config::reset_config_for_tests();
    // reset_config_for_tests empties the cache, so the pair can come back only from the config
    // file written when it was generated.
    ASSERT_FALSE(config::KEY_PAIR_CACHE().lock()->has_value());
    auto opened = decrypt_stored(sealed);
    EXPECT_TRUE(opened.opened);
    EXPECT_EQ(opened.value, "pin-1234");
}

TEST_F(PasswordSecurity, PublicKeyFallbackReadsAStoredPairAndNeedsASecretKey) {
    // A made-up pair: a 64-byte secret key filled with 7s and a public key holding bytes 1 to 32.
    config::Bytes sk(64, 7), pk(32);
    for (std::size_t i = 0; i < pk.size(); ++i) pk[i] = static_cast<std::uint8_t>(i + 1);
    std::string pk_text(pk.begin(), pk.end());
    // Seals with the identifier set to the public key bytes, which is the key the fall-back would
    // use.
    password_security::reset_machine_uid_for_tests(fixed_uid_source(pk_text));
    auto sealed = encrypt_for_store("proxy-pw", 128);
    password_security::reset_machine_uid_for_tests(fixed_uid_source());

    // No file: no secret key, so nothing opens and nothing is generated.
    EXPECT_FALSE(decrypt_stored(sealed).opened);
    EXPECT_FALSE(config::KEY_PAIR_CACHE().lock()->has_value());

    auto byte_list = [](const config::Bytes& b) {
        std::string s = "[";
        for (auto v : b) s += std::to_string(v) + ",";
        return s + "]";
    };
    // Plants the pair as a list of two byte lists, secret key first. Each inner list keeps the
    // trailing comma that byte_list writes.
    plant(config_path(), "key_pair = [" + byte_list(sk) + ", " + byte_list(pk) + "]\n");
    auto opened = decrypt_stored(sealed);
    EXPECT_TRUE(opened.opened);
    EXPECT_EQ(opened.value, "proxy-pw");
    // Reading the pair from the file also fills KEY_PAIR_CACHE with it.
    EXPECT_EQ(*config::KEY_PAIR_CACHE().lock(), (config::KeyPair{sk, pk}));
}

}  // namespace
