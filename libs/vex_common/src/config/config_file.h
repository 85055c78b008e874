// Loading and storing configuration records as TOML files.
//
// `read_config_file<R>(suffix)` never fails: a missing file gives `R{}`
// silently, any other problem is logged once and gives `R{}` too.
// `write_config_file(record, suffix)` writes through a temporary file beside
// the target (mode 0600, then one rename) and logs its failures; a failed
// store removes its temporary file.
//
// A record type plugs in by specialising `config::TomlRecord<R>`:
//
//   template <> struct config::TomlRecord<MyRecord> {
//       // Reading rules. Return an error (any message) when the document does
//       // not fit the record at all; it is reported as "Bad TOML data".
//       static vex::Result<MyRecord> from_toml(const toml::table& doc);
//       // The TOML form: entries in declaration order (tables may come
//       // anywhere, they are written last). An error is reported as
//       // "Failed to serialize configuration data into TOML".
//       static vex::Result<config::TomlTable> to_toml(const MyRecord& record);
//       // Optional: runs on the copy that is written, never on the record in
//       // memory (e.g. to seal secrets).
//       static void prepare_for_store(MyRecord& copy);
//   };
//
// The helpers in `toml_read` below give the lenient field readers most
// records need.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "base/error.h"
#include "config/paths.h"
#include "config/toml_writer.h"

namespace config {

// Position in this table is the error's `code`; `text` is what the log shows.
enum class ConfigFileError {
    BadTomlData = 0,
    DirectoryCreationFailed = 1,
    GeneralLoadError = 2,
    BadConfigDirectory = 3,
    SerializeTomlError = 4,
    WriteConfigurationFileError = 5,
    ReadConfigurationFileError = 6,
    OpenConfigurationFileError = 7,
    SetPermissionsFileError = 8,
};

std::string_view config_file_error_name(ConfigFileError kind);
// The kind's own text ("Bad TOML data", ...); BadConfigDirectory has its
// detail appended by `make_config_file_error`.
std::string_view config_file_error_text(ConfigFileError kind);
// An Error with code = kind, message = the kind's text and the given cause.
vex::Error make_config_file_error(ConfigFileError kind, std::optional<vex::Error> cause);
// BadConfigDirectory for a path without a parent.
vex::Error bad_config_directory(const std::filesystem::path& path);
// The kind of an error made above, if it is one.
std::optional<ConfigFileError> config_file_error_kind(const vex::Error& error);
// Debug form: the kind's name and its payload in parentheses, e.g.
// BadConfigDirectory("\"\" is a root or prefix").
std::string config_file_error_debug(const vex::Error& error);

// A text in double quotes with quotes, backslashes and control characters
// escaped; invalid UTF-8 bytes as \xNN.
std::string debug_quoted(std::string_view text);

template <class R>
struct TomlRecord;

template <class R>
concept TomlStorable = std::default_initializable<R> && std::copy_constructible<R> &&
                       requires(const toml::table& doc, const R& record) {
                           { TomlRecord<R>::from_toml(doc) } -> std::same_as<vex::Result<R>>;
                           { TomlRecord<R>::to_toml(record) } -> std::same_as<vex::Result<TomlTable>>;
                       };

// Hooks a test may replace (the wall clock and the thread number used in the
// temporary-file name). Empty functions mean the real ones.
struct StoreHooks {
    std::function<std::chrono::system_clock::time_point()> now;
    std::function<std::uint64_t()> thread_number;
};
void set_store_hooks_for_test(StoreHooks hooks);

// A positive number unique to the calling thread within the process.
std::uint64_t current_thread_number();

// How deep a configuration file may nest. The TOML reader bounds nested
// arrays and inline tables but not dotted keys and table headers, and it
// recurses once per level: a deeper file is refused as "Bad TOML data"
// before it is parsed. Counted from the text alone, so each part of a table
// header counts twice (it may pass through an array of tables): `c.d = 1`
// under `[a.b]` counts 2 * 2 + 2 = 6.
inline constexpr std::size_t kMaxTomlDepth = 1024;

namespace detail {

// The parsed document; nullopt for a missing file. Errors carry their kind.
vex::Result<std::optional<toml::table>> load_toml_file(const std::filesystem::path& path);
// A file's text as a document: UTF-8 first, then TOML. `source` only names
// it in the parser's messages.
vex::Result<toml::table> parse_toml_text(std::string_view text, const std::filesystem::path& source);
void log_load_failure(const std::filesystem::path& path, const vex::Error& error);
// Steps after the copy is made: parent check, directories, serialising
// (`serialize` runs after the directories exist), temporary file, rename.
vex::Status store_file(const std::filesystem::path& path, const std::function<vex::Result<std::string>()>& serialize);
void log_store_failure(std::string_view suffix, const vex::Error& error);

}  // namespace detail

// The temporary name for `target` given the pieces of the name.
std::filesystem::path temporary_path(const std::filesystem::path& target, long pid, std::uint64_t thread_number,
                                     unsigned __int128 n);

namespace detail {
template <TomlStorable R>
vex::Result<R> record_from(const toml::table& doc) {
    auto record = TomlRecord<R>::from_toml(doc);
    if (!record) return std::unexpected(make_config_file_error(ConfigFileError::BadTomlData, std::move(record.error())));
    return record;
}
}  // namespace detail

// Loads a record from an explicit path; nullopt for a missing file.
template <TomlStorable R>
vex::Result<std::optional<R>> load_record(const std::filesystem::path& path) {
    auto doc = detail::load_toml_file(path);
    if (!doc) return std::unexpected(std::move(doc.error()));
    if (!*doc) return std::optional<R>{};
    auto record = detail::record_from<R>(**doc);
    if (!record) return std::unexpected(std::move(record.error()));
    return std::optional<R>(std::move(*record));
}

// A record from a file's text, by the same rules as `load_record`.
template <TomlStorable R>
vex::Result<R> parse_record(std::string_view text) {
    auto doc = detail::parse_toml_text(text, "<text>");
    if (!doc) return std::unexpected(std::move(doc.error()));
    return detail::record_from<R>(*doc);
}

template <TomlStorable R>
R read_config_file(std::string_view suffix) {
    auto path = config_file(suffix);
    auto loaded = load_record<R>(path);
    if (!loaded) {
        detail::log_load_failure(path, loaded.error());
        return R{};
    }
    return loaded->has_value() ? std::move(**loaded) : R{};
}

namespace detail {
void keep_unreadable_file(const std::filesystem::path& path);
}  // namespace detail

// read_config_file, but a file that exists and cannot be used is first
// copied aside to "<file>.bad", since the next store overwrites it.
template <TomlStorable R>
R read_config_file_keeping_unreadable(std::string_view suffix) {
    auto path = config_file(suffix);
    auto loaded = load_record<R>(path);
    if (!loaded) {
        detail::log_load_failure(path, loaded.error());
        detail::keep_unreadable_file(path);
        return R{};
    }
    return loaded->has_value() ? std::move(**loaded) : R{};
}

// Stores to an explicit path; the copy is prepared as for `write_config_file`.
template <TomlStorable R>
vex::Status store_record(const R& record, const std::filesystem::path& path) {
    R copy = record;
    if constexpr (requires(R& r) { TomlRecord<R>::prepare_for_store(r); }) TomlRecord<R>::prepare_for_store(copy);
    return detail::store_file(path, [&]() -> vex::Result<std::string> {
        auto table = TomlRecord<R>::to_toml(copy);
        if (!table)
            return std::unexpected(make_config_file_error(ConfigFileError::SerializeTomlError, std::move(table.error())));
        auto text = write_toml(*table);
        if (!text)
            return std::unexpected(make_config_file_error(ConfigFileError::SerializeTomlError, std::move(text.error())));
        return text;
    });
}

template <TomlStorable R>
void write_config_file(const R& record, std::string_view suffix) {
    auto status = store_record(record, config_file(suffix));
    if (!status) detail::log_store_failure(suffix, status.error());
}

// Lenient field readers for `from_toml`: each answers nullopt when the key is
// missing or holds another kind of value, so the caller keeps its default.
namespace toml_read {
std::optional<std::string> string(const toml::table& t, std::string_view key);
std::optional<bool> boolean(const toml::table& t, std::string_view key);
std::optional<std::int64_t> integer(const toml::table& t, std::string_view key);
// An integer within the 32-bit signed range.
std::optional<std::int32_t> int32(const toml::table& t, std::string_view key);
// A table whose values are all strings / all booleans.
std::optional<std::map<std::string, std::string>> string_map(const toml::table& t, std::string_view key);
std::optional<std::map<std::string, bool>> bool_map(const toml::table& t, std::string_view key);
// An array whose elements are all strings.
std::optional<std::vector<std::string>> string_array(const toml::table& t, std::string_view key);
// An array of integers 0 to 255.
std::optional<std::vector<std::uint8_t>> byte_array(const toml::node& node);
}  // namespace toml_read

}  // namespace config
