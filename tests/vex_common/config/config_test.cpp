/*
 * Tests for the config record: loading and repairing the stored ID, sealing passwords, lenient
 * field parsing, debug output, write-on-change accessors and the key pair cache. Each test plants
 * a file at config_path(), reloads with reset_config_for_tests(), then checks config_snapshot(),
 * captured log messages and the file text. The ConfigRecord fixture's load_with reports whether
 * the load itself rewrote the file. The KeyPair tests check that key_pair() answers from a cache,
 * produces one pair for concurrent first callers, and persists a generated pair.
 */
#include "config/config.h"

#include <sys/stat.h>

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include "base/log.h"
#include "config/device_id.h"
#include "fixtures/identity_env.h"

namespace {

using namespace identity_test;
using testing::HasSubstr;
using testing::Not;

// The tests expect this to open to "123456789": the "sealed enc_id opens" case loads it, reads
// that id back and expects the file left as planted.
constexpr const char* kSealed123456789 = "00dBTX2VbYyJ1uuyRTK5KUtJOry6KXDYHH9Q==";
// Looks sealed but opens with no key of this machine.
constexpr const char* kForeign = "00QUFBQUFBQUFBQUFBQUFBQUFBQUE=";

// The ID expected when allow_hostname_as_id() lets the hostname serve. Spaces become dashes, so a
// host named "my box" gives "my-box".
std::string host_id() {
    std::string id = vex_common::host_name().value();
    std::replace(id.begin(), id.end(), ' ', '-');
    return id;
}

// Renders bytes as a TOML array with a trailing separator. For example, {1, 2} gives "[1, 2, ]"
// and an empty vector gives "[]".
std::string byte_list(const config::Bytes& b) {
    std::string s = "[";
    for (auto v : b) s += std::to_string(v) + ", ";
    return s + "]";
}

class ConfigRecord : public IdentityEnv {
protected:
    // Plants `file` (none: no file), loads CONFIG and tells whether the load
    // wrote the file.
    bool load_with(const std::optional<std::string>& file) {
        // A file that is present is planted before the reload, so the load reads it.
        if (file) plant(config_path(), *file);
        config::reset_config_for_tests();
        // With no planted file, "written" means the load created one.
        if (!file) return std::filesystem::exists(config_path());
        // With a planted file, "written" means the text changed. A load that rewrites identical
        // text counts as not written.
        return testing_support::read_file(config_path()) != *file;
    }
    std::string file_text() { return testing_support::read_file(config_path()); }
};

TEST_F(ConfigRecord, RepairTable) {
    allow_hostname_as_id();
    const std::string foreign_pw = std::string("password = '") + kForeign + "'\n";
    struct Case {
        const char* name;
        std::optional<std::string> file;
        std::string id;
        bool written;
        bool regenerated;
    };
    // Every case that falls back to host_id() also expects the regeneration message. Plain,
    // unsealed or wrongly typed IDs under enc_id or id are not trusted. Only a plain string id is
    // moved into enc_id as it is.
    const Case cases[] = {
        {"no file", std::nullopt, host_id(), true, true},
        {"plain id moves into enc_id", "id = '123456789'\n", "123456789", true, false},
        {"sealed enc_id opens", std::string("enc_id = '") + kSealed123456789 + "'\n", "123456789", false, false},
        {"opened id, plain password", std::string("enc_id = '") + kSealed123456789 + "'\npassword = 'pw'\n",
         "123456789", true, false},
        {"opened id, foreign password", std::string("enc_id = '") + kSealed123456789 + "'\n" + foreign_pw,
         "123456789", false, false},
        {"enc_id sealed elsewhere", std::string("enc_id = '") + kForeign + "'\n", host_id(), true, true},
        {"plain id beside a foreign enc_id", std::string("id = '42'\nenc_id = '") + kForeign + "'\n", host_id(),
         true, true},
        {"id holds an openable sealed value", std::string("id = '") + kSealed123456789 + "'\n", host_id(), true,
         true},
        {"plain enc_id is not trusted", "enc_id = '123456789'\n", host_id(), true, true},
        {"id of another kind reads as missing", "id = 123456789\n", host_id(), true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing the file first keeps one case's result from leaking into the next, above all
        // for the "no file" case.
        std::filesystem::remove(config_path());
        // A fresh capture per case makes the message checks see only this case's load.
        vlog::Capture capture;
        EXPECT_EQ(load_with(c.file), c.written);
        auto cfg = config::config_snapshot();
        EXPECT_EQ(cfg.id, c.id);
        EXPECT_EQ(capture.contains("ID is invalid, generating new one"), c.regenerated);
        EXPECT_FALSE(capture.contains("Failed to generate new id"));
        if (c.written) {
            // The ID reaches the file only sealed, as enc_id.
            auto text = file_text();
            EXPECT_THAT(text, Not(HasSubstr("\nid =")));
            EXPECT_FALSE(text.starts_with("id ="));
            // The comparison relies on encrypt_for_store returning the same text for the same ID.
            // The written enc_id must match a fresh sealing of the expected ID.
            EXPECT_THAT(text, HasSubstr("enc_id = '" + password_security::encrypt_for_store(c.id, 128) + "'"));
        }
    }
}

TEST_F(ConfigRecord, PasswordsOnLoad) {
    allow_hostname_as_id();
    plant(config_path(), std::string("enc_id = '") + kSealed123456789 + "'\npassword = 'pw'\n");
    config::reset_config_for_tests();
    // The plain password is used as is in memory, while the file gets its sealed form.
    EXPECT_EQ(config::config_snapshot().password, "pw");
    EXPECT_THAT(file_text(), HasSubstr("password = '" + password_security::encrypt_for_store("pw", 128) + "'"));

    // A sealed password that does not open stays sealed, in memory and file.
    const std::string file = std::string("enc_id = '") + kSealed123456789 + "'\npassword = '" + kForeign + "'\n";
    plant(config_path(), file);
    config::reset_config_for_tests();
    // A sealed password that does not open is kept verbatim rather than cleared.
    EXPECT_EQ(config::config_snapshot().password, kForeign);
    // Storing a new ID forces a rewrite, so the check shows the foreign password survives a write
    // unchanged.
    config::store_id("777");
    EXPECT_THAT(file_text(), HasSubstr(std::string("password = '") + kForeign + "'"));
}

TEST_F(ConfigRecord, NoIdObtainable) {
    // The test needs every ID source to fail, so it is skipped wherever a hardware address yields
    // an ID.
    if (config::id_from_mac()) GTEST_SKIP() << "needs a host without hardware addresses (the test namespace)";
    {
        vlog::Capture capture;
        EXPECT_FALSE(load_with(std::nullopt));
        EXPECT_EQ(config::config_snapshot().id, "");
        int failures = 0;
        for (const auto& m : capture.messages("vex_common::config")) failures += m == "Failed to generate new id";
        // The load is expected to log exactly three generation failures on the config target.
        EXPECT_EQ(failures, 3);
        EXPECT_EQ(config::device_id(), "");
        // device_id() returning empty must not create the file either.
        EXPECT_FALSE(std::filesystem::exists(config_path())) << "device_id writes nothing without an ID";
    }
    // A plain password still gets sealed.
    EXPECT_TRUE(load_with("password = 'pw'\n"));
    // With no ID, enc_id is written empty, but the plain password is still sealed. Its "00" prefix
    // matches both sealed constants above.
    EXPECT_THAT(file_text(), HasSubstr("enc_id = ''"));
    EXPECT_THAT(file_text(), HasSubstr("password = '00"));
}

TEST_F(ConfigRecord, FirstStartWritesTheWholeRecordWithMode0600) {
    allow_hostname_as_id();
    config::reset_config_for_tests();
    auto text = file_text();
    // A first start writes every field with its default, not only the ones that changed.
    for (const char* line : {"password = ''", "salt = ''", "key_confirmed = false", "[keys_confirmed]"})
        EXPECT_THAT(text, HasSubstr(line));
    // These two checks pin the order of fields in the file: enc_id before password, and salt
    // before key_pair.
    EXPECT_LT(text.find("enc_id"), text.find("password"));
    EXPECT_LT(text.find("salt"), text.find("key_pair"));
    struct stat st{};
    ASSERT_EQ(::stat(config_path().c_str(), &st), 0);
    // Masking with 07777 drops the file-type bits, leaving only permission bits to compare.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(ConfigRecord, UnreadableFileFallsBackAndIsKeptAside) {
    allow_hostname_as_id();
    // The duplicate salt key makes this invalid TOML, so the whole file is rejected rather than
    // read field by field.
    const std::string broken = "salt = 'a'\nsalt = 'b'\nkey_pair = [[1], [2]]\n";
    auto kept = config_path();
    kept += ".bad";
    // An older copy readable by others: the key pair must not stay so.
    plant(kept, "old");
    // Starting the old copy at 0644 shows the mode is tightened on write rather than inherited.
    ASSERT_EQ(::chmod(kept.c_str(), 0644), 0);
    vlog::Capture capture;
    EXPECT_TRUE(load_with(broken));
    EXPECT_TRUE(capture.contains("Failed to load config '" + config_path().string() + "': Bad TOML data"));
    EXPECT_EQ(config::config_snapshot().id, host_id());
    // The rejected text replaces the older ".bad" copy. The live file is rebuilt from defaults
    // with the hostname ID.
    EXPECT_EQ(testing_support::read_file(kept), broken);
    struct stat st{};
    ASSERT_EQ(::stat(kept.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(ConfigRecord, LenientFields) {
    allow_hostname_as_id();
    const std::string enc = std::string("enc_id = '") + kSealed123456789 + "'\n";
    struct Case {
        const char* name;
        std::string body;
        config::Config want;
    };
    config::Config base;
    base.id = "123456789";
    base.enc_id = kSealed123456789;
    auto with = [&](auto f) { config::Config c = base; f(c); return c; };
    // Each bad field falls back to its default while the rest of the file loads. For example, 256
    // exceeds a byte, so the whole key_pair is dropped. One non-bool drops the whole
    // keys_confirmed table. Lengths are not checked, so [[1, 2, 3], []] loads.
    const Case cases[] = {
        {"salt not a string", "salt = 5\n", base},
        {"key_pair of three arrays", "key_pair = [[1], [2], [3]]\n", base},
        {"key_pair with a byte above 255", "key_pair = [[1, 256], [2]]\n", base},
        {"key_pair as text", "key_pair = 'x'\n", base},
        {"key_pair of any lengths", "key_pair = [[1, 2, 3], []]\n",
         with([](config::Config& c) { c.key_pair = {{1, 2, 3}, {}}; })},
        {"key_confirmed not a bool", "key_confirmed = 'yes'\n", base},
        {"keys_confirmed with one non-bool", "[keys_confirmed]\na = true\nb = 1\n", base},
        {"keys_confirmed inline", "keys_confirmed = { a = true, b = false }\nkey_confirmed = true\n",
         with([](config::Config& c) { c.key_confirmed = true; c.keys_confirmed = {{"a", true}, {"b", false}}; })},
        {"unknown keys ignored", "colour = [1, 'x']\nsalt = 's'\n", with([](config::Config& c) { c.salt = "s"; })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vlog::Capture capture;
        plant(config_path(), enc + c.body);
        config::reset_config_for_tests();
        EXPECT_EQ(config::config_snapshot(), c.want);
        // Passes if no config messages were logged, or if none is the bad-TOML failure. A lenient
        // field must never make the file count as broken.
        EXPECT_TRUE(capture.messages("vex_common::config").empty() ||
                    !capture.contains("Failed to load config '" + config_path().string() + "': Bad TOML data"));
    }
}

TEST_F(ConfigRecord, DebugFormShowsSecretsByLengthOnly) {
    config::Config c;
    c.id = "123456789";
    c.enc_id = kSealed123456789;
    c.password = "hunter2";
    c.salt = "salty";
    c.key_pair = {config::Bytes(64, 201), config::Bytes(32, 202)};
    c.keys_confirmed = {{"k", true}};
    auto text = config::debug_string(c);
    // The 38 is the length of the sealed constant and the 7 is the length of "hunter2". The salt
    // and the id are shown in full.
    EXPECT_EQ(text,
              "Config { id: \"123456789\", enc_id: <bytes: 38>, password: <bytes: 7>, salt: \"salty\", "
              "key_pair: (<bytes: 64>, <bytes: 32>), key_confirmed: false, keys_confirmed: {\"k\": true} }");
    c.id = kSealed123456789;
    // Even when id holds sealed text, debug_string does not print it.
    EXPECT_THAT(config::debug_string(c), Not(HasSubstr(kSealed123456789)));

    // The trace line after a load carries no key bytes nor password.
    plant(config_path(), std::string("enc_id = '") + kSealed123456789 +
                             "'\npassword = 'hunter2'\nkey_pair = [[201, 201], [202]]\n");
    vlog::Capture capture;
    config::reset_config_for_tests();
    bool traced = false;
    for (const auto& r : capture.records()) {
        EXPECT_THAT(r.message, Not(HasSubstr("hunter2")));
        // 201 is the planted key byte, so any printed key bytes would show it.
        EXPECT_THAT(r.message, Not(HasSubstr("201")));
        EXPECT_THAT(r.message, Not(HasSubstr(kSealed123456789)));
        traced |= r.level == vlog::Level::Trace && r.message.starts_with("Config {");
    }
    EXPECT_TRUE(traced);
}

TEST_F(ConfigRecord, AccessorsWriteOnlyOnChange) {
    allow_hostname_as_id();
    plant(config_path(), std::string("enc_id = '") + kSealed123456789 + "'\n");
    config::reset_config_for_tests();
    mark(config_path());

    // Storing the same ID and the current key_confirmed value must leave the file untouched.
    config::store_id("123456789");
    config::store_key_confirmed(false);
    EXPECT_EQ(config::device_id(), "123456789");
    // replace_config returns false when the new record equals the current one.
    EXPECT_FALSE(config::replace_config(config::config_snapshot()));
    EXPECT_FALSE(written_since_mark(config_path()));

    config::Config next = config::config_snapshot();
    next.key_confirmed = true;
    next.keys_confirmed = {{"a", true}};
    EXPECT_TRUE(config::replace_config(next));
    EXPECT_TRUE(written_since_mark(config_path()));
    EXPECT_TRUE(config::key_confirmed());

    mark(config_path());
    config::store_key_confirmed(true);
    EXPECT_FALSE(written_since_mark(config_path()));
    // Setting key_confirmed back to false also clears keys_confirmed, as the next checks show.
    config::store_key_confirmed(false);
    EXPECT_TRUE(written_since_mark(config_path()));
    EXPECT_TRUE(config::config_snapshot().keys_confirmed.empty());

    mark(config_path());
    config::store_id("987");
    EXPECT_TRUE(written_since_mark(config_path()));
    EXPECT_THAT(file_text(), HasSubstr("enc_id = '" + password_security::encrypt_for_store("987", 128) + "'"));
}

TEST_F(ConfigRecord, DeviceIdIsGeneratedAndStoredWhenEmpty) {
    allow_hostname_as_id();
    plant(config_path(), "password = ''\n");
    config::reset_config_for_tests();
    config::Config cleared = config::config_snapshot();
    cleared.id.clear();
    // The emptied ID is written out, so the next device_id() call finds no ID.
    config::replace_config(cleared);
    mark(config_path());
    // device_id() generates the ID from the hostname, keeps it in memory and writes the file.
    EXPECT_EQ(config::device_id(), host_id());
    EXPECT_EQ(config::config_snapshot().id, host_id());
    EXPECT_TRUE(written_since_mark(config_path()));
}

TEST_F(ConfigRecord, OverLongIdIsStoredEmptyWithAWarning) {
    allow_hostname_as_id();
    config::reset_config_for_tests();
    // 129 characters, one past the 128 passed to encrypt_for_store in these tests.
    const std::string long_id(129, '7');
    vlog::Capture capture;
    config::store_id(long_id);
    EXPECT_THAT(file_text(), HasSubstr("enc_id = ''"));
    bool warned = false;
    for (const auto& r : capture.records()) {
        EXPECT_THAT(r.message, Not(HasSubstr(long_id)));
        // The warning must start with "id " yet never quote the over-long value.
        warned |= r.level == vlog::Level::Warn && r.message.starts_with("id ");
    }
    EXPECT_TRUE(warned);
}

class KeyPair : public IdentityEnv {};

TEST_F(KeyPair, StoredPairIsReturnedAndCachedWithoutGeneration) {
    config::Bytes sk(64), pk(32);
    for (std::size_t i = 0; i < sk.size(); ++i) sk[i] = static_cast<std::uint8_t>(i);
    // The public key bytes run 200..231, because i stays below 32.
    for (std::size_t i = 0; i < pk.size(); ++i) pk[i] = static_cast<std::uint8_t>(200 + i % 50);
    struct Case {
        config::Bytes sk, pk;
    } cases[] = {{sk, pk}, {sk, {}}};
    for (const auto& c : cases) {
        plant(config_path(), "key_pair = [" + byte_list(c.sk) + ", " + byte_list(c.pk) + "]\n");
        config::reset_config_for_tests();
        // The load can rewrite the file. Planting again leaves the file holding just the pair
        // before key_pair() is first called.
        plant(config_path(), "key_pair = [" + byte_list(c.sk) + ", " + byte_list(c.pk) + "]\n");
        vlog::Capture capture;
        EXPECT_EQ(config::key_pair(), (config::KeyPair{c.sk, c.pk}));
        // With the file gone, an equal second answer can only come from the cache.
        std::filesystem::remove(config_path());
        EXPECT_EQ(config::key_pair(), (config::KeyPair{c.sk, c.pk})) << "second call answers from the cache";
        EXPECT_FALSE(std::filesystem::exists(config_path())) << "no storing thread";
        for (const auto& m : capture.messages("vex_common::config")) EXPECT_FALSE(m.starts_with("Generated new keypair"));
    }
}

TEST_F(KeyPair, GeneratedPairIsStoredByItsThread) {
    allow_hostname_as_id();
    config::reset_config_for_tests();
    vlog::Capture capture;
    auto pair = config::key_pair();
    EXPECT_TRUE(capture.contains("Generated new keypair for id: "));
    ASSERT_EQ(pair.secret_key.size(), 64u);
    ASSERT_EQ(pair.public_key.size(), 32u);
    unsigned char pk[32];
    // An ed25519 secret key embeds its public half, so deriving it checks that the two parts
    // belong together.
    crypto_sign_ed25519_sk_to_pk(pk, pair.secret_key.data());
    EXPECT_EQ(config::Bytes(pk, pk + 32), pair.public_key);
    EXPECT_EQ(config::key_pair(), pair);

    config::reset_config_for_tests();  // waits for the thread, then reloads
    // After the reload the generated pair is in the stored record, so the storing thread did write
    // it.
    EXPECT_EQ(config::config_snapshot().key_pair, pair);
    EXPECT_EQ(config::key_pair(), pair) << "read back from the file";
}

TEST_F(KeyPair, ConcurrentFirstCallersShareOneGeneratedPair) {
    allow_hostname_as_id();
    config::reset_config_for_tests();
    vlog::Capture capture;
    std::vector<config::KeyPair> got(8);
    std::vector<std::thread> threads;
    // Eight threads make their first call together. All must get one pair, and the log must show a
    // single generation.
    for (auto& slot : got) threads.emplace_back([&slot] { slot = config::key_pair(); });
    for (auto& t : threads) t.join();
    for (const auto& pair : got) EXPECT_EQ(pair, got[0]);
    int generated = 0;
    for (const auto& m : capture.messages("vex_common::config")) generated += m.starts_with("Generated new keypair");
    EXPECT_EQ(generated, 1);
}

TEST_F(KeyPair, ReplaceConfigInvalidatesTheCacheOnlyForADifferentPair) {
    allow_hostname_as_id();
    plant(config_path(), "key_pair = [[1, 2], [3]]\n");
    config::reset_config_for_tests();
    ASSERT_EQ(config::key_pair(), (config::KeyPair{{1, 2}, {3}}));

    vlog::Capture capture;
    config::Config next = config::config_snapshot();
    next.salt = "new salt";
    // A change that leaves key_pair equal keeps the cache and logs no invalidation.
    EXPECT_TRUE(config::replace_config(next));
    EXPECT_FALSE(capture.contains("key pair cache invalidated"));
    std::filesystem::remove(config_path());
    // The file is gone, so this answer proves the cache was kept.
    EXPECT_EQ(config::key_pair(), (config::KeyPair{{1, 2}, {3}})) << "still cached";

    next.key_pair = {{9, 9}, {8}};
    EXPECT_TRUE(config::replace_config(next));
    EXPECT_TRUE(capture.contains("key pair cache invalidated"));
    // A different pair invalidates the cache, so key_pair() returns the new pair.
    EXPECT_EQ(config::key_pair(), (config::KeyPair{{9, 9}, {8}}));
}

}  // namespace
