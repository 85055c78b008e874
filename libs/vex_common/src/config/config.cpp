/*
 * Keeps the main record in an RwLock that load_config creates on first use; load_config opens the
 * sealed password and ID, repairs the device ID and rewrites the file when asked. Setters change
 * the record and write the file while holding the write lock, and store_id, store_key_confirmed
 * and replace_config skip both when nothing changes. key_pair serves the device pair from
 * KEY_PAIR_CACHE, else from the file, else as a new Ed25519 pair that a detached thread stores,
 * counted in PENDING_KEY_PAIR_STORES. No function here holds CONFIG and KEY_PAIR_CACHE at once.
 */
#include "config/config.h"

#include <atomic>
#include <condition_variable>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <sodium.h>

#include "base/log.h"
#include "base/thread.h"
#include "config/device_id.h"
#include "config/password_security.h"

namespace config {
namespace {

constexpr std::string_view kTarget = "vex_common::config";

// Key-pair storing threads still running; tests wait for them.
struct PendingStores {
    std::mutex mutex;
    std::condition_variable done;
    // Raised before a storing thread is spawned and lowered by store_generated_pair once the pair
    // is written; a refused thread leaves it raised until the caller's own store.
    int count = 0;
};
PendingStores& PENDING_KEY_PAIR_STORES() {
    static PendingStores p;
    return p;
}

void store_config(const Config& record) { write_config_file(record, kConfigSuffix); }

std::string length_only(std::string_view what, std::size_t n) {
    return fmt::format("<{} {}>", what, n);
}

std::optional<KeyPair> key_pair_from(const toml::node* node) {
    const auto* arr = node ? node->as_array() : nullptr;
    // Only a two-element array of byte arrays, secret then public, counts; anything else reads as
    // an empty pair.
    if (!arr || arr->size() != 2) return std::nullopt;
    auto secret = toml_read::byte_array(*arr->get(0));
    auto pub = toml_read::byte_array(*arr->get(1));
    if (!secret || !pub) return std::nullopt;
    return KeyPair{std::move(*secret), std::move(*pub)};
}

void store_generated_pair(KeyPair pair) {
    {
        // The CONFIG guard ends with this block, before the pending mutex is taken, so waiters see
        // the count fall only after the file is written.
        auto cfg = CONFIG().write();
        cfg->key_pair = std::move(pair);
        store_config(*cfg);
    }
    auto& pending = PENDING_KEY_PAIR_STORES();
    std::lock_guard lock(pending.mutex);
    --pending.count;
    pending.done.notify_all();
}

KeyPair generate_key_pair() {
    if (sodium_init() < 0) vex::die("libsodium could not be initialised");
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(pk, sk);
    KeyPair pair{Bytes(sk, sk + sizeof sk), Bytes(pk, pk + sizeof pk)};
    sodium_memzero(sk, sizeof sk);
    return pair;
}

// False when the system refuses the thread; the store is then still pending
// and the caller makes it.
bool start_storing_thread(const KeyPair& pair) {
    auto& pending = PENDING_KEY_PAIR_STORES();
    {
        std::lock_guard lock(pending.mutex);
        // Counted before the spawn, so a waiter cannot see zero while the thread is still
        // starting.
        ++pending.count;
    }
    auto started = vex::spawn_detached([pair] { store_generated_pair(pair); });
    if (!started) vlog::error(kTarget, "Failed to start the key pair store thread: {}", started.error().text());
    return started.has_value();
}

}  // namespace

// Never fails: each missing or mistyped field takes its default, and a bad key_pair becomes an
// empty pair.
vex::Result<Config> TomlRecord<Config>::from_toml(const toml::table& doc) {
    Config c;
    c.id = toml_read::string(doc, "id").value_or("");
    c.enc_id = toml_read::string(doc, "enc_id").value_or("");
    c.password = toml_read::string(doc, "password").value_or("");
    c.salt = toml_read::string(doc, "salt").value_or("");
    c.key_pair = key_pair_from(doc.get("key_pair")).value_or(KeyPair{});
    c.key_confirmed = toml_read::boolean(doc, "key_confirmed").value_or(false);
    c.keys_confirmed = toml_read::bool_map(doc, "keys_confirmed").value_or(std::map<std::string, bool>{});
    return c;
}

vex::Result<TomlTable> TomlRecord<Config>::to_toml(const Config& c) {
    TomlTable t;
    if (!c.id.empty()) t.add("id", c.id);
    t.add("enc_id", c.enc_id);
    t.add("password", c.password);
    t.add("salt", c.salt);
    t.add("key_pair", TomlArray{toml_byte_array(c.key_pair.secret_key), toml_byte_array(c.key_pair.public_key)});
    t.add("key_confirmed", c.key_confirmed);
    t.add("keys_confirmed", toml_bool_map(c.keys_confirmed));
    return t;
}

void TomlRecord<Config>::prepare_for_store(Config& copy) {
    using password_security::encrypt_for_store;
    copy.password = encrypt_for_store(copy.password, password_security::kSecretLimit, "password");
    // The ID is sealed from id into enc_id, replacing what enc_id held, and id is cleared so only
    // the sealed form is written.
    copy.enc_id = encrypt_for_store(copy.id, password_security::kSecretLimit, "id");
    copy.id.clear();
}

std::string debug_string(const Config& c) {
    std::string confirmed;
    for (const auto& [k, v] : c.keys_confirmed) {
        if (!confirmed.empty()) confirmed += ", ";
        confirmed += fmt::format("{}: {}", debug_quoted(k), v);
    }
    // An id that looks sealed is shown by length only, e.g. "<sealed, bytes: 88>".
    std::string id = password_security::looks_sealed(c.id) ? length_only("sealed, bytes:", c.id.size())
                                                            : debug_quoted(c.id);
    return fmt::format(
        "Config {{ id: {}, enc_id: {}, password: {}, salt: {}, key_pair: ({}, {}), key_confirmed: {}, "
        "keys_confirmed: {{{}}} }}",
        id, length_only("bytes:", c.enc_id.size()), length_only("bytes:", c.password.size()),
        debug_quoted(c.salt), length_only("bytes:", c.key_pair.secret_key.size()),
        length_only("bytes:", c.key_pair.public_key.size()), c.key_confirmed, confirmed);
}

Config read_config_record() {
    Config c = read_config_file<Config>(kConfigSuffix);
    vlog::trace(kTarget, "{}", debug_string(c));
    return c;
}

Config load_config() {
    Config c = read_config_file_keeping_unreadable<Config>(kConfigSuffix);
    vlog::trace(kTarget, "{}", debug_string(c));

    auto p = password_security::decrypt_stored(c.password);
    c.password = std::move(p.value);
    auto e = password_security::decrypt_stored(c.enc_id);

    bool store = false;
    // An opened enc_id becomes the ID, and the file is rewritten when either value asks to be
    // re-sealed.
    if (e.opened) {
        c.id = std::move(e.value);
        store = p.store || e.store;
    } else if (!c.id.empty() && c.enc_id.empty() && !password_security::decrypt_stored(c.id).opened) {
        store = true;  // the plain ID moves into enc_id
    } else {
        vlog::warn(kTarget, "ID is invalid, generating new one");
        std::optional<std::string> id;
        // Up to three attempts are made; if all fail, the ID stays as read and only a password
        // re-seal writes the file.
        for (int i = 0; i < 3 && !id; ++i) {
            id = auto_id();
            if (!id) vlog::error(kTarget, "Failed to generate new id");
        }
        if (id) c.id = std::move(*id);
        store = id.has_value() || p.store;
    }
    if (store) store_config(c);
    return c;
}

namespace {
// Whether CONFIG has been created, so a test reset does not load twice.
std::atomic<bool>& CONFIG_CREATED() {
    static std::atomic<bool> created{false};
    return created;
}
}  // namespace

vex::RwLock<Config>& CONFIG() {
    // The language runs this initialiser once, even under concurrent first calls; CONFIG_CREATED
    // turns true only after load_config returns.
    static vex::RwLock<Config> config([] {
        Config c = load_config();
        CONFIG_CREATED() = true;
        return c;
    }());
    return config;
}

vex::Mutex<std::optional<KeyPair>>& KEY_PAIR_CACHE() {
    static vex::Mutex<std::optional<KeyPair>> cache;
    return cache;
}

void store_id(std::string id) {
    auto cfg = CONFIG().write();
    if (cfg->id == id) return;
    cfg->id = std::move(id);
    store_config(*cfg);
}

std::string device_id() {
    // The read guard is a temporary released at the end of this line, before store_id takes the
    // write lock.
    std::string id = CONFIG().read()->id;
    if (!id.empty()) return id;
    auto generated = auto_id();
    if (!generated) return {};
    store_id(*generated);
    return *generated;
}

bool key_confirmed() { return CONFIG().read()->key_confirmed; }

void store_key_confirmed(bool confirmed) {
    auto cfg = CONFIG().write();
    if (cfg->key_confirmed == confirmed) return;
    cfg->key_confirmed = confirmed;
    if (!confirmed) cfg->keys_confirmed.clear();
    store_config(*cfg);
}

Config config_snapshot() { return CONFIG().snapshot(); }

bool replace_config(Config record) {
    KeyPair pair;
    {
        auto cfg = CONFIG().write();
        if (*cfg == record) return false;
        *cfg = std::move(record);
        store_config(*cfg);
        // The pair is copied under CONFIG, and the cache is locked only after CONFIG is released.
        pair = cfg->key_pair;
    }
    auto cache = KEY_PAIR_CACHE().lock();
    // An empty cache stays empty; a cached pair is dropped only when it differs from the new
    // record's pair.
    if (cache->has_value() && **cache != pair) {
        cache->reset();
        vlog::info(kTarget, "key pair cache invalidated");
    }
    return true;
}

KeyPair key_pair() {
    KeyPair result;
    bool store_here = false;
    {
        // The cache lock is held through the file read and the generation, so concurrent callers
        // wait and all receive the one pair.
        auto cache = KEY_PAIR_CACHE().lock();
        if (cache->has_value()) return **cache;
        // The pair comes from the file, not from CONFIG, and an empty secret key means none is
        // stored.
        Config stored = read_config_record();
        if (!stored.key_pair.secret_key.empty()) {
            result = std::move(stored.key_pair);
        } else {
            vlog::info(kTarget, "Generated new keypair for id: {}", stored.id);
            result = generate_key_pair();
            // When the thread is refused, this call makes the store, after the cache is released.
            store_here = !start_storing_thread(result);
        }
        *cache = result;
    }
    // Without its thread the pair handed out is stored before it is returned;
    // CONFIG comes before KEY_PAIR_CACHE, so only once the cache is released.
    if (store_here) store_generated_pair(result);
    return result;
}

bool wait_key_pair_stores(std::chrono::milliseconds bound) {
    auto& pending = PENDING_KEY_PAIR_STORES();
    std::unique_lock lock(pending.mutex);
    // True as soon as the count is zero; once bound has passed, whether it has reached zero.
    return pending.done.wait_for(lock, bound, [&] { return pending.count == 0; });
}

void reset_config_for_tests() {
    {
        auto& pending = PENDING_KEY_PAIR_STORES();
        std::unique_lock lock(pending.mutex);
        // Waits without a bound, so no pending store lands in CONFIG after the reload.
        pending.done.wait(lock, [&] { return pending.count == 0; });
    }
    KEY_PAIR_CACHE().lock()->reset();
    if (!CONFIG_CREATED()) {
        CONFIG();
        return;
    }
    Config fresh = load_config();
    *CONFIG().write() = std::move(fresh);
}

}  // namespace config
