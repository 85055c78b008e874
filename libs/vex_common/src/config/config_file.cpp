/*
 * Turns configuration TOML files into parsed tables and back. Loading rejects text that is not
 * UTF-8 or that nests too deeply before the TOML reader runs. Storing writes a private temporary
 * file beside the target and renames it into place. Every failure becomes an error whose code is
 * kCodeBase plus its kind's position in kKinds, so config_file_error_kind can recover the kind and
 * config_file_error_debug can print it. The store reads the test hooks under their own mutex and
 * names each temporary file from the process id, a per-thread number and a clock reading.
 */
#include "config/config_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/log.h"
#include "base/utf8.h"

namespace config {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "vex_common::config";

struct KindInfo {
    std::string_view name;
    std::string_view text;
};

// Indexed by ConfigFileError's value, so this order must match the enum's; names feed the debug
// form and texts the error message.
constexpr std::array<KindInfo, 9> kKinds = {{
    {"BadTomlData", "Bad TOML data"},
    {"DirectoryCreationFailed", "Failed to create directory"},
    {"GeneralLoadError", "Failed to load configuration file"},
    {"BadConfigDirectory", "Bad configuration directory: "},
    {"SerializeTomlError", "Failed to serialize configuration data into TOML"},
    {"WriteConfigurationFileError", "Failed to write configuration file"},
    {"ReadConfigurationFileError", "Failed to read configuration file"},
    {"OpenConfigurationFileError", "Failed to open configuration file"},
    {"SetPermissionsFileError", "Failed to set configuration file permissions"},
}};

// Marks errors of this table apart from other modules' codes.
constexpr int kCodeBase = 0x1020;

// Function-local statics are built on first call, so they don't depend on the initialisation order
// of namespace-scope objects in other files.
std::mutex& hooks_mutex() {
    static std::mutex m;
    return m;
}
StoreHooks& hooks() {
    static StoreHooks h;
    return h;
}

// The OS error for errno value err becomes the cause, so the new error takes on its kind.
vex::Error errno_error(ConfigFileError kind, int err) {
    return make_config_file_error(kind, vex::Error::from_errno(err));
}

// Digits are produced lowest first and each is prepended: 1234 builds 4, 34, 234, then 1234. Zero
// is handled up front because the loop would produce nothing for it.
std::string u128_decimal(unsigned __int128 n) {
    if (n == 0) return "0";
    std::string out;
    while (n != 0) {
        out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(n % 10)));
        n /= 10;
    }
    return out;
}

// Prints the error and, recursively, its whole cause chain, nesting each cause as "cause: Error {
// ... }". The code appears only for a non-zero OS error.
std::string cause_debug(const vex::Error& e) {
    std::string out = fmt::format("Error {{ kind: {}, message: {}", vex::kind_name(e.kind), debug_quoted(e.message));
    if (e.os_error != 0) out += fmt::format(", code: {}", e.os_error);
    if (e.cause) out += ", cause: " + cause_debug(*e.cause);
    return out + " }";
}

}  // namespace

// There is no range check, so kind must be one of the nine enumerators.
std::string_view config_file_error_name(ConfigFileError kind) { return kKinds[static_cast<int>(kind)].name; }

std::string_view config_file_error_text(ConfigFileError kind) { return kKinds[static_cast<int>(kind)].text; }

vex::Error make_config_file_error(ConfigFileError kind, std::optional<vex::Error> cause) {
    // Without a cause the error is InvalidInput; with one it takes the cause's kind, so callers
    // testing the kind see the underlying reason.
    vex::ErrorKind k = cause ? cause->kind : vex::ErrorKind::InvalidInput;
    vex::Error e(k, std::string(config_file_error_text(kind)));
    e.code = kCodeBase + static_cast<int>(kind);
    if (cause) e.with_cause(std::move(*cause));
    return e;
}

vex::Error bad_config_directory(const fs::path& path) {
    vex::Error e = make_config_file_error(ConfigFileError::BadConfigDirectory, std::nullopt);
    // The quoted path follows the kind's text directly, which config_file_error_debug relies on
    // when it strips that text. For an empty path the message ends in "" is a root or prefix.
    e.message += debug_quoted(path.native()) + " is a root or prefix";
    return e;
}

std::optional<ConfigFileError> config_file_error_kind(const vex::Error& error) {
    // Codes outside kCodeBase to kCodeBase+8 belong to other modules. For example, 0x1025 gives
    // index 5, WriteConfigurationFileError.
    int i = error.code - kCodeBase;
    if (i < 0 || i >= static_cast<int>(kKinds.size())) return std::nullopt;
    return static_cast<ConfigFileError>(i);
}

std::string config_file_error_debug(const vex::Error& error) {
    auto kind = config_file_error_kind(error);
    if (!kind) return cause_debug(error);
    std::string out(config_file_error_name(*kind));
    if (*kind == ConfigFileError::BadConfigDirectory) {
        std::string_view detail = error.message;
        // Only BadConfigDirectory keeps its payload in the message. Stripping the fixed text
        // leaves the quoted path and its tail, which is then quoted again.
        detail.remove_prefix(config_file_error_text(*kind).size());
        return out + "(" + debug_quoted(detail) + ")";
    }
    // Other kinds show their cause's debug chain, or empty parentheses when there is no cause.
    return out + "(" + (error.cause ? cause_debug(*error.cause) : std::string()) + ")";
}

std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    while (!text.empty()) {
        // Works in runs: the valid UTF-8 prefix is copied with escapes, then the single byte that
        // breaks it is written as \xNN and scanning resumes after that byte.
        std::size_t valid = vex::utf8::valid_prefix(text);
        for (char ch : text.substr(0, valid)) {
            auto c = static_cast<unsigned char>(ch);
            switch (ch) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\t': out += "\\t"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\0': out += "\\0"; break;
                default:
                    if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
                    else out += ch;
            }
        }
        text.remove_prefix(valid);
        if (!text.empty()) {
            // Invalid bytes use two uppercase hex digits, so a lone 0xff prints as \xFF.
            out += fmt::format("\\x{:02X}", static_cast<unsigned char>(text.front()));
            text.remove_prefix(1);
        }
    }
    return out + "\"";
}

void set_store_hooks_for_test(StoreHooks h) {
    // Uses the same mutex that store_file takes to copy the hooks, so a replacement never races a
    // store that is reading them.
    std::lock_guard lock(hooks_mutex());
    hooks() = std::move(h);
}

std::uint64_t current_thread_number() {
    static std::atomic<std::uint64_t> next{1};
    // Set once per thread on that thread's first call. Numbering starts at 1, and relaxed ordering
    // is enough because only the uniqueness of each fetched value matters.
    thread_local const std::uint64_t mine = next.fetch_add(1, std::memory_order_relaxed);
    return mine;
}

// Replaces the target's last extension with pid_ThreadId(thread)_n in the same directory. For
// example, app2.toml with pid 42, thread 3 and n 17 gives app2.42_ThreadId(3)_17.
fs::path temporary_path(const fs::path& target, long pid, std::uint64_t thread_number, unsigned __int128 n) {
    std::string ext = fmt::format("{}_ThreadId({})_{}", pid, thread_number, u128_decimal(n));
    std::string name = target.filename().native();
    auto dot = name.rfind('.');
    // A leading dot doesn't start an extension, so .cfg keeps its whole name. ".." is excluded
    // because its last dot is at index 1.
    if (name != ".." && dot != std::string::npos && dot != 0) name.resize(dot);
    return target.parent_path() / (name + "." + ext);
}

namespace {

// Index just past the TOML string whose opening quote is at text[i]: basic
// ("...", escapes) or literal ('...'), on one line or tripled over many
// lines; a closing triple takes up to two more quotes with it, as the reader
// does.
std::size_t skip_string(std::string_view text, std::size_t i) {
    // Only a double quote honours backslash escapes; inside a single-quoted literal a backslash is
    // an ordinary character.
    const char quote = text[i];
    const bool escapes = quote == '"';
    if (text.substr(i, 3) == std::string(3, quote)) {
        for (i += 3; i < text.size();) {
            if (escapes && text[i] == '\\') {
                // An escape skips the backslash and the character after it, so an escaped quote
                // never ends the string.
                i += 2;
            } else if (text[i] != quote) {
                ++i;
            } else {
                std::size_t run = 0;
                // A run of one or two quotes is content. A run of three or more closes the string
                // and is consumed whole, so four quotes end it after the fourth.
                for (; i < text.size() && text[i] == quote; ++i) ++run;
                if (run >= 3) return i;
            }
        }
        return text.size();
    }
    // A one-line string ends at its closing quote, or when unterminated at the newline. That
    // newline is left for the caller, so the line structure is still seen.
    for (++i; i < text.size() && text[i] != '\n'; ++i) {
        if (escapes && text[i] == '\\') ++i;
        else if (text[i] == quote) return i + 1;
    }
    // An escape as the last byte can push i one past the end, so the result is clamped.
    return std::min(i, text.size());
}

// An array or inline table open in the value being read.
struct OpenValue {
    char kind;               // '[' or '{'
    std::size_t depth;       // of the array or table itself
    std::size_t item_depth;  // of the value being read inside it
};

// Whether the document the reader would build from `text` stays within
// `limit` levels (keys at the root are at 1). The count is an upper bound for
// every text the reader accepts; where the reader stops at an error it builds
// nothing further, so a count past that point is only ever stricter. Dots
// inside quoted keys, strings and comments are not separators.
bool nests_within(std::string_view text, std::size_t limit) {
    enum class Mode { LineStart, Header, Key, Value, InlineKey, RestOfLine };
    Mode mode = Mode::LineStart;
    std::size_t table_depth = 0;  // of the last [header]
    std::size_t dots = 0;         // in the key or header being read
    std::size_t value_depth = 0;  // of the top-level value being read
    std::vector<OpenValue> open;

    // A leading byte-order mark is not part of the text, so scanning starts after its three bytes.
    std::size_t i = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    while (i < text.size()) {
        const char c = text[i];
        // A quoted string at the start of a line is a quoted key. Anywhere else it is skipped
        // whole, so its dots, brackets and equals signs count for nothing.
        if (c == '"' || c == '\'') {
            if (mode == Mode::LineStart) {
                mode = Mode::Key;
                dots = 0;
            }
            i = skip_string(text, i);
            continue;
        }
        // The newline that ends a comment is left for the mode switch below.
        if (c == '#') {
            while (i < text.size() && text[i] != '\n') ++i;
            continue;
        }
        ++i;
        switch (mode) {
        case Mode::LineStart:
            // Whitespace before a line's first character keeps the line start. A [ opens a header;
            // anything else opens a key.
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n') break;
            mode = c == '[' ? Mode::Header : Mode::Key;
            dots = 0;
            break;
        case Mode::Key:
        case Mode::Header:
            // A second [ keeps an array-of-tables header such as [[x]] in Header mode; its extra ]
            // is ignored in RestOfLine.
            if (c == '.') {
                ++dots;
            } else if (c == '[') {
                mode = Mode::Header;
            } else if (c == '\n') {
                mode = Mode::LineStart;
            } else if (c == ']' && mode == Mode::Header) {
                // Each part may be an array of tables and the table in it.
                table_depth = 2 * (dots + 1);
                if (table_depth > limit) return false;
                mode = Mode::RestOfLine;
            } else if (c == '=' && mode == Mode::Key) {
                // The value sits one level below the key's last part: c.d = 1 under [a.b] gives 4
                // + 1 + 1 = 6.
                value_depth = table_depth + dots + 1;
                if (value_depth > limit) return false;
                mode = Mode::Value;
            }
            break;
        case Mode::InlineKey:
            if (c == '.') {
                ++dots;
            } else if (c == '=') {
                // Inline keys count from the table holding them: x.y = inside a table at depth 5
                // puts the value at 7.
                open.back().item_depth = open.back().depth + dots + 1;
                if (open.back().item_depth > limit) return false;
                mode = Mode::Value;
            } else if (c == '}') {
                // A } here closes an empty table or follows a trailing comma, and the enclosing
                // value continues.
                open.pop_back();
                mode = Mode::Value;
            }
            break;
        case Mode::Value:
            if (c == '[' || c == '{') {
                // A nested bracket takes its depth from the slot it fills. In a = [[1]] at the
                // root, the outer array sits at 1 with items at 2, and the inner one at 2 with
                // items at 3.
                const std::size_t depth = open.empty() ? value_depth : open.back().item_depth;
                // An array's items sit one level below it.
                if (depth + 1 > limit) return false;
                open.push_back({c, depth, depth + 1});
                if (c == '{') {
                    mode = Mode::InlineKey;
                    dots = 0;
                }
            } else if ((c == ']' || c == '}') && !open.empty()) {
                open.pop_back();
            } else if (c == ',' && !open.empty() && open.back().kind == '{') {
                mode = Mode::InlineKey;
                dots = 0;
            } else if (c == '\n' && open.empty()) {
                mode = Mode::LineStart;
            }
            break;
        case Mode::RestOfLine:
            if (c == '\n') mode = Mode::LineStart;
            break;
        }
    }
    // Unclosed brackets at the end don't change the answer; only the depth limit does.
    return true;
}

}  // namespace

namespace detail {

vex::Result<std::optional<toml::table>> load_toml_file(const fs::path& path) {
    vex::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        int err = errno;
        // A missing file is not an error: the caller gets an empty optional and falls back to
        // defaults. errno is saved before any other call can overwrite it.
        if (err == ENOENT) return std::optional<toml::table>{};
        return std::unexpected(errno_error(ConfigFileError::GeneralLoadError, err));
    }
    auto bytes = vex::read_all(fd.get());
    // Closes the descriptor before parsing rather than at scope end.
    fd.reset();
    if (!bytes) return std::unexpected(make_config_file_error(ConfigFileError::ReadConfigurationFileError, bytes.error()));
    auto doc = parse_toml_text(*bytes, path);
    if (!doc) return std::unexpected(std::move(doc.error()));
    return std::optional<toml::table>(std::move(*doc));
}

vex::Result<toml::table> parse_toml_text(std::string_view text, const fs::path& source) {
    // UTF-8 is checked first, so an undecodable file is reported as a read error rather than Bad
    // TOML data.
    if (!vex::utf8::is_valid(text))
        return std::unexpected(make_config_file_error(
            ConfigFileError::ReadConfigurationFileError,
            vex::Error(vex::ErrorKind::InvalidData, "stream did not contain valid UTF-8")));
    if (!nests_within(text, kMaxTomlDepth))
        return std::unexpected(make_config_file_error(
            ConfigFileError::BadTomlData,
            vex::Error(vex::ErrorKind::InvalidData, fmt::format("nested deeper than {} levels", kMaxTomlDepth))));
    // The reader itself skips exactly one leading byte-order mark and rejects
    // any further one, so the text goes in as it is.
    try {
        return toml::parse(text, source.native());
    } catch (const toml::parse_error& e) {
        // The start of the failing span is added to the message, so the log points into the file.
        const auto& at = e.source().begin;
        return std::unexpected(make_config_file_error(
            ConfigFileError::BadTomlData,
            vex::Error(vex::ErrorKind::InvalidData,
                       fmt::format("{} at line {} column {}", e.description(), at.line, at.column))));
    } catch (const std::exception& e) {
        // Other standard exceptions from the reader are also reported as Bad TOML data, carrying
        // their what() text.
        return std::unexpected(
            make_config_file_error(ConfigFileError::BadTomlData, vex::Error(vex::ErrorKind::InvalidData, e.what())));
    }
}

void log_load_failure(const fs::path& path, const vex::Error& error) {
    // The path is converted lossily, so bytes that are not UTF-8 can still be logged.
    vlog::error(kTarget, "Failed to load config '{}': {}", vex::utf8::lossy(path.native()), error.message);
}

void keep_unreadable_file(const std::filesystem::path& path) {
    auto backup = path;
    backup += ".bad";
    // O_NOFOLLOW on both opens means a symbolic link is followed neither at the file nor at its
    // .bad name. The copy is attempted only when the source opened.
    vex::UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    vex::UniqueFd out;
    if (in) out.reset(::open(backup.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    // fchmod makes a pre-existing backup private too, because O_CREAT's mode applies only to a
    // newly created file and is reduced by the umask.
    bool ok = in && out && ::fchmod(out.get(), 0600) == 0;
    if (ok) {
        auto bytes = vex::read_all(in.get());
        ok = bytes && vex::write_all(out.get(), *bytes);
    }
    // Only logs: the caller carries on with defaults whether or not the copy worked.
    if (ok)
        vlog::warn(kTarget, "Kept the unreadable file as '{}'", backup.string());
    else
        vlog::warn(kTarget, "Could not keep a copy of the unreadable file '{}'", path.string());
}

namespace {

// Mode 0600, the text, then the rename onto the target; closes `fd`.
vex::Status fill_and_rename(vex::UniqueFd fd, const fs::path& tmp, const fs::path& path, std::string_view text) {
    // The open used mode 0666 under the umask, so the mode is set explicitly before any text is
    // written. A call interrupted by a signal is retried.
    while (::fchmod(fd.get(), 0600) != 0) {
        if (errno == EINTR) continue;
        return std::unexpected(errno_error(ConfigFileError::SetPermissionsFileError, errno));
    }
    if (auto written = vex::write_all(fd.get(), text); !written)
        return std::unexpected(make_config_file_error(ConfigFileError::WriteConfigurationFileError, written.error()));
    // Closed before the rename, so all writes are finished and no descriptor remains when the file
    // takes the target's name.
    fd.reset();
    // rename replaces an existing target in one step within the same directory, so readers see
    // either the old file or the new one.
    if (::rename(tmp.c_str(), path.c_str()) != 0)
        return std::unexpected(errno_error(ConfigFileError::WriteConfigurationFileError, errno));
    return {};
}

}  // namespace

vex::Status store_file(const fs::path& path, const std::function<vex::Result<std::string>()>& serialize) {
    // An empty path, or one with only a root such as /, has no file name to store under.
    if (path.empty() || !path.has_relative_path()) return std::unexpected(bad_config_directory(path));
    fs::path parent = path.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec)
            return std::unexpected(
                make_config_file_error(ConfigFileError::DirectoryCreationFailed, vex::Error::from_error_code(ec)));
    }
    // Serialising runs only after the directories exist. Its error already carries its kind and is
    // returned unchanged.
    auto text = serialize();
    if (!text) return std::unexpected(std::move(text.error()));

    // The hooks are copied under their mutex and used outside it, so the lock is never held during
    // file work.
    StoreHooks h;
    {
        std::lock_guard lock(hooks_mutex());
        h = hooks();
    }
    const long pid = static_cast<long>(::getpid());
    const std::uint64_t thread_number = h.thread_number ? h.thread_number() : current_thread_number();
    unsigned __int128 attempt = 0;
    fs::path tmp;
    vex::UniqueFd fd;
    for (;;) {
        ++attempt;
        auto now = h.now ? h.now() : std::chrono::system_clock::now();
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
        // The name varies with the clock in nanoseconds. A reading before the epoch falls back to
        // the attempt count: 1, 2, and so on.
        unsigned __int128 n = ns < 0 ? attempt : static_cast<unsigned __int128>(ns);
        tmp = temporary_path(path, pid, thread_number, n);
        struct stat st {};
        // An existing name is skipped, and the next round takes a fresh clock reading.
        if (::stat(tmp.c_str(), &st) == 0) continue;
        // Exclusive and without following a link: a name someone planted
        // between the check and here is skipped, never written through.
        fd.reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (fd) break;
        // Losing the race for a name just tries again; any other open failure ends the store.
        if (errno == EEXIST) continue;
        return std::unexpected(errno_error(ConfigFileError::OpenConfigurationFileError, errno));
    }
    auto placed = fill_and_rename(std::move(fd), tmp, path, *text);
    // A temporary file left behind would keep its space for good: on a full
    // disk every later store, however small, would fail too.
    if (!placed) (void)::unlink(tmp.c_str());
    return placed;
}

void log_store_failure(std::string_view suffix, const vex::Error& error) {
    vlog::error(kTarget, "Failed to store {} config: {}", suffix, error.message);
}

}  // namespace detail

namespace toml_read {

// get_as yields null both for a missing key and for a value of another type, which is what makes
// each reader lenient.
std::optional<std::string> string(const toml::table& t, std::string_view key) {
    if (const auto* v = t.get_as<std::string>(key)) return v->get();
    return std::nullopt;
}

std::optional<bool> boolean(const toml::table& t, std::string_view key) {
    if (const auto* v = t.get_as<bool>(key)) return v->get();
    return std::nullopt;
}

std::optional<std::int64_t> integer(const toml::table& t, std::string_view key) {
    if (const auto* v = t.get_as<std::int64_t>(key)) return v->get();
    return std::nullopt;
}

std::optional<std::int32_t> int32(const toml::table& t, std::string_view key) {
    auto v = integer(t, key);
    // Out-of-range integers count as absent: 3000000000 gives nullopt rather than a wrapped value.
    if (!v || *v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t>(*v);
}

std::optional<std::map<std::string, std::string>> string_map(const toml::table& t, std::string_view key) {
    const auto* tbl = t.get_as<toml::table>(key);
    if (!tbl) return std::nullopt;
    std::map<std::string, std::string> out;
    for (auto&& [k, v] : *tbl) {
        const auto* s = v.as_string();
        // A single value of another kind discards the whole map, so the caller keeps its default
        // instead of a partial map.
        if (!s) return std::nullopt;
        out.emplace(std::string(k.str()), s->get());
    }
    return out;
}

std::optional<std::map<std::string, bool>> bool_map(const toml::table& t, std::string_view key) {
    const auto* tbl = t.get_as<toml::table>(key);
    if (!tbl) return std::nullopt;
    std::map<std::string, bool> out;
    for (auto&& [k, v] : *tbl) {
        const auto* b = v.as_boolean();
        if (!b) return std::nullopt;
        out.emplace(std::string(k.str()), b->get());
    }
    return out;
}

std::optional<std::vector<std::string>> string_array(const toml::table& t, std::string_view key) {
    const auto* arr = t.get_as<toml::array>(key);
    if (!arr) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& v : *arr) {
        const auto* s = v.as_string();
        if (!s) return std::nullopt;
        out.push_back(s->get());
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> byte_array(const toml::node& node) {
    const auto* arr = node.as_array();
    if (!arr) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(arr->size());
    for (const auto& v : *arr) {
        const auto* i = v.as_integer();
        // A non-integer or any value outside 0 to 255 rejects the whole array, so [1, 256] gives
        // nullopt.
        if (!i || i->get() < 0 || i->get() > 255) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(i->get()));
    }
    return out;
}

}  // namespace toml_read

}  // namespace config
