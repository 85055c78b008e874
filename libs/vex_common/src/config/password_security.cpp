/*
 * Seals secrets for the configuration files with a libsodium secret box keyed by the machine
 * identifier, and finds that identifier. machine_uid runs a one-time startup retry under the
 * startup mutex, then returns the first identifier cached in MACHINE_UID; while none can be read,
 * it returns the key pair's public key instead. seal_or_open builds a Key from whichever bytes
 * machine_uid gave, and on opening it tries the cached public key as well, so boxes sealed under
 * either key open. encrypt_for_store and decrypt_stored add the "00" + base64 text form and say
 * whether a plain stored value should be rewritten sealed.
 */
#include "config/password_security.h"

#include <array>
#include <atomic>
#include <mutex>
#include <thread>

#include <sodium.h>

#include "base/log.h"
#include "base/utf8.h"
#include "config/config.h"
#include "config/paths.h"
#include "sys/machine_id.h"

namespace password_security {
namespace {

constexpr std::string_view kTarget = "vex_common::password_security";
constexpr std::string_view kUidTarget = "vex_common";
constexpr int kMaxUidFailureLogs = 30;
constexpr auto kRetryPause = std::chrono::milliseconds(50);

void ensure_sodium() {
    // sodium_init runs once, and the function-local static makes concurrent first callers wait for
    // it.
    static const bool ok = sodium_init() >= 0;
    if (!ok) vex::die("libsodium could not be initialised");
}

std::string base64_encode(std::span<const std::uint8_t> data) {
    std::string out(sodium_base64_encoded_len(data.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), data.data(), data.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    // sodium_base64_encoded_len counts the NUL that sodium_bin2base64 writes, so it is dropped: 3
    // bytes give length 5, then text of 4 characters.
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

// Strict: standard alphabet, padding required, nothing left over.
std::optional<config::Bytes> base64_decode(std::string_view text) {
    // Room for 3 bytes per 4 characters plus 3 spare; 24 characters allow 21 bytes, resized to the
    // decoded length below.
    config::Bytes out(text.size() / 4 * 3 + 3);
    std::size_t len = 0;
    const char* end = nullptr;
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    // A character the decoder stopped at, before the end of the text, makes the whole text
    // invalid.
    if (end != text.data() + text.size()) return std::nullopt;
    out.resize(len);
    return out;
}

std::optional<config::Bytes> sealed_box(std::string_view text) {
    // Needs "00" followed by at least one character to decode.
    if (text.size() <= 2 || !text.starts_with("00")) return std::nullopt;
    return base64_decode(text.substr(2));
}

std::size_t char_count(std::string_view text) {
    // Invalid UTF-8 is counted after lossy conversion, so its bad sequences count as the
    // replacement characters they become.
    return vex::utf8::is_valid(text) ? vex::utf8::count_chars(text)
                                     : vex::utf8::count_chars(vex::utf8::lossy(text));
}

// 32-byte key from an identifier: cut or padded with zeros. Zeroed on scope exit.
struct Key {
    std::array<unsigned char, crypto_secretbox_KEYBYTES> bytes{};
    explicit Key(std::span<const std::uint8_t> from) {
        // Identifiers longer than the key size are cut; shorter ones leave the remaining key bytes
        // zero.
        std::copy_n(from.begin(), std::min(from.size(), bytes.size()), bytes.begin());
    }
    ~Key() { sodium_memzero(bytes.data(), bytes.size()); }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
};

const std::array<unsigned char, crypto_secretbox_NONCEBYTES> kNonce{};

std::optional<config::Bytes> open_with(const Key& key, std::span<const std::uint8_t> box) {
    // A box shorter than the authenticator is rejected before the output size is computed, so the
    // subtraction below cannot wrap.
    if (box.size() < crypto_secretbox_MACBYTES) return std::nullopt;
    config::Bytes out(box.size() - crypto_secretbox_MACBYTES);
    if (crypto_secretbox_open_easy(out.data(), box.data(), box.size(), kNonce.data(),
                                   key.bytes.data()) != 0)
        return std::nullopt;
    return out;
}

// The public key of the stored key pair, filling KEY_PAIR_CACHE from the file
// when it is empty; none when the file has no secret key.
std::optional<config::Bytes> cached_public_key() {
    auto cache = config::KEY_PAIR_CACHE().lock();
    if (!cache->has_value()) {
        config::Config stored = config::read_config_record();
        // Nothing is cached in this case, so the next call reads the file again.
        if (stored.key_pair.secret_key.empty()) return std::nullopt;
        *cache = stored.key_pair;
    }
    return (*cache)->public_key;
}

struct UidState {
    std::mutex startup;        // held while the first-call wait runs
    bool startup_done = false;
    std::mutex value_mutex;
    std::optional<std::string> value;  // MACHINE_UID
    // Counts logged read failures; take_failure_log_slot caps it at kMaxUidFailureLogs.
    std::atomic<int> failure_logs{0};
    MachineUidSource source = default_machine_uid_source();
};

UidState& MACHINE_UID() {
    static UidState state;
    return state;
}

MachineUidSource current_source() {
    auto& st = MACHINE_UID();
    std::lock_guard lock(st.value_mutex);
    return st.source;
}

void set_uid(const std::string& uid) {
    auto& st = MACHINE_UID();
    std::lock_guard lock(st.value_mutex);
    // Only the first identifier stored is kept; later reads never replace it, so the sealing key
    // stays stable for the process.
    if (!st.value) st.value = uid;
}

std::optional<std::string> cached_uid() {
    auto& st = MACHINE_UID();
    std::lock_guard lock(st.value_mutex);
    return st.value;
}

void machine_uid_startup_retry(const MachineUidSource& src) {
    // The loop stops at the first successful read; each failed try is logged and followed by
    // kRetryPause.
    const int tries = src.user_name() == "root" ? 16 : 8;
    for (int i = 0; i < tries; ++i) {
        auto uid = src.read();
        if (uid) {
            set_uid(*uid);
            return;
        }
        vlog::error(kUidTarget, "Failed to get machine uid in macOS retry #{}: {}", i,
                    uid.error().text());
        src.sleep(kRetryPause);
    }
}

bool take_failure_log_slot() {
    auto& counter = MACHINE_UID().failure_logs;
    int seen = counter.load();
    while (seen < kMaxUidFailureLogs) {
        // On failure compare_exchange_weak reloads `seen`, so concurrent callers never push the
        // count past the cap; at most 30 messages are logged until a test reset.
        if (counter.compare_exchange_weak(seen, seen + 1)) return true;
    }
    return false;
}

config::Bytes to_bytes(std::string_view s) { return config::Bytes(s.begin(), s.end()); }

}  // namespace

MachineUidSource default_machine_uid_source() {
    return MachineUidSource{
        .read = [] { return sys::read_machine_uid(); },
        .user_name =
            [] {
                auto name = vex_common::effective_user_name();
                // A name that cannot be read or is not UTF-8 becomes "Unknown", which gets the
                // shorter retry count.
                if (!name || !vex::utf8::is_valid(*name)) return std::string("Unknown");
                std::string text = *name;
                while (!text.empty() && text.back() == '\0') text.pop_back();
                return text;
            },
        .sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
    };
}

void reset_machine_uid_for_tests(std::optional<MachineUidSource> source) {
    auto& st = MACHINE_UID();
    // Locks are taken in the same order machine_uid uses, startup before value_mutex.
    std::lock_guard startup(st.startup);
    std::lock_guard lock(st.value_mutex);
    st.startup_done = false;
    st.value.reset();
    st.failure_logs = 0;
    st.source = source ? std::move(*source) : default_machine_uid_source();
}

config::Bytes machine_uid() {
    auto& st = MACHINE_UID();
    {
        std::lock_guard startup(st.startup);
        if (!st.startup_done) {
            // Runs once until a reset; other first callers block on `startup` until it ends,
            // whether or not it found the identifier.
            machine_uid_startup_retry(current_source());
            st.startup_done = true;
        }
    }
    if (auto uid = cached_uid()) return to_bytes(*uid);

    // Reached only while nothing is cached: each such call reads again and caches the first
    // success.
    auto uid = current_source().read();
    if (uid) {
        set_uid(*uid);
        // Reads the cache back rather than `uid`, because another thread may have stored its
        // identifier first.
        return to_bytes(*cached_uid());
    }
    if (take_failure_log_slot())
        vlog::error(kUidTarget, "Failed to get machine uid: {}", uid.error().text());
    // The fallback is not cached, so a later successful read changes the key for later seals.
    return config::key_pair().public_key;
}

std::optional<config::Bytes> seal_or_open(std::span<const std::uint8_t> data, Direction dir) {
    ensure_sodium();
    const config::Bytes uid = machine_uid();
    Key key(uid);
    if (dir == Direction::Seal) {
        config::Bytes box(data.size() + crypto_secretbox_MACBYTES);
        crypto_secretbox_easy(box.data(), data.data(), data.size(), kNonce.data(), key.bytes.data());
        return box;
    }
    // Checked here so that a box too short to open never reaches the public-key fallback.
    if (data.size() < crypto_secretbox_MACBYTES) return std::nullopt;  // never opens
    if (auto opened = open_with(key, data)) return opened;

    auto public_key = cached_public_key();
    // There is no second try without a stored key pair, or when the identifier already was the
    // public key.
    if (!public_key || *public_key == uid) return std::nullopt;
    Key fallback(*public_key);
    return open_with(fallback, data);
}

bool looks_sealed(std::string_view text) {
    auto box = sealed_box(text);
    // More than 15 decoded bytes means at least the 16-byte authenticator.
    return box && box->size() > 15;
}

std::string encrypt_for_store(std::string_view value, std::size_t limit, std::string_view field) {
    if (looks_sealed(value)) {
        vlog::error(kTarget, "Duplicate encryption!");
        return std::string(value);
    }
    // Characters, not bytes, are compared with `limit`.
    if (char_count(value) > limit) {
        // The file format keeps an empty text here; say so rather than lose it silently.
        vlog::warn(kTarget, "{} is longer than {} characters and is stored as empty", field, limit);
        return {};
    }
    if (value.empty()) return {};
    auto box = seal_or_open(std::span(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()),
                            Direction::Seal);
    // Sealing always yields a box, so dereferencing it is fine here.
    return "00" + base64_encode(*box);
}

Stored decrypt_stored(std::string_view text) {
    if (auto box = sealed_box(text)) {
        if (auto opened = seal_or_open(*box, Direction::Open)) {
            std::string_view bytes(reinterpret_cast<const char*>(opened->data()), opened->size());
            // Opened bytes that are not UTF-8 are converted lossily; the opened buffer is then
            // zeroed before it is freed.
            Stored out{vex::utf8::lossy(bytes), true, false};
            sodium_memzero(opened->data(), opened->size());
            return out;
        }
    }
    if (text.empty()) return {};
    // Plain text is marked to be rewritten sealed unless it looks sealed, so a box that failed to
    // open is not sealed a second time.
    return Stored{std::string(text), false, !looks_sealed(text)};
}

}  // namespace password_security
