/*
 * Builds the per-user configuration, log and IPC paths from the process-wide product and
 * organisation names, and reads the host and user names from the system. Each path function copies
 * the names on every call, so a rename affects only paths built afterwards. Without a home
 * directory the path functions give none or the empty path.
 */
#include "config/paths.h"

#include <cerrno>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "base/fd.h"
#include "base/utf8.h"

namespace config {

namespace fs = std::filesystem;

vex::RwLock<std::string>& PRODUCT_NAME() {
    static vex::RwLock<std::string> name{std::string(kDefaultProductName)};
    return name;
}

vex::RwLock<std::string>& ORGANIZATION() {
    static vex::RwLock<std::string> name{std::string(kDefaultOrganization)};
    return name;
}

void reset_names_for_test() {
    *PRODUCT_NAME().write() = std::string(kDefaultProductName);
    *ORGANIZATION().write() = std::string(kDefaultOrganization);
}

namespace {

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    std::size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        // Skipping past the inserted text stops a replacement that contains `from` from being
        // replaced again; " " to "-" turns "a b c" into "a-b-c".
        pos += to.size();
    }
    return text;
}

std::optional<fs::path> user_db_home() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when there is no fixed limit; 512 bytes are used then.
    std::vector<char> buf(size < 0 ? 512 : static_cast<std::size_t>(size));
    struct passwd pw {};
    struct passwd* result = nullptr;
    // getpwuid_r returns 0 with a null result when the real user has no entry, so both are
    // checked.
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) != 0 || result == nullptr)
        return std::nullopt;
    if (pw.pw_dir == nullptr || pw.pw_dir[0] == '\0') return std::nullopt;
    return fs::path(pw.pw_dir);
}

// One name that resolves inside its parent: not empty, not "." or "..", and
// without "/" or NUL.
bool is_plain_component(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

}  // namespace

std::string app_identifier(std::string_view organization, std::string_view product) {
    std::string org = replace_all(std::string(organization), " ", "-");
    std::string prod = replace_all(std::string(product), " ", "-");
    // With one part empty the other is returned alone, without a dot: ("", "My App") gives
    // "My-App".
    if (org.empty()) return prod;
    if (prod.empty()) return org;
    return org + "." + prod;
}

std::optional<fs::path> home_dir() {
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') return fs::path(home);
    return user_db_home();
}

std::optional<fs::path> config_dir() {
    // The organisation is copied out before the product's read lock is taken, so the two name
    // locks are never held together.
    std::string org = ORGANIZATION().snapshot();
    auto product = PRODUCT_NAME().read();
    std::string id = app_identifier(org, *product);
    auto home = home_dir();
    if (!home) return std::nullopt;
    fs::path dir = *home / "Library/Application Support" / id;
    const std::string& text = dir.native();
    // A non-UTF-8 path keeps "Application Support"; in a valid one every occurrence, including one
    // inside the names, becomes "Preferences".
    if (!vex::utf8::is_valid(text)) return dir;
    return fs::path(replace_all(text, "Application Support", "Preferences"));
}

fs::path config_path(std::string_view name) {
    auto dir = config_dir();
    if (!dir) return {};
    return *dir / name;
}

fs::path config_file(std::string_view suffix) {
    std::string file_name = PRODUCT_NAME().snapshot();
    file_name += suffix;
    fs::path path = config_path(file_name);
    std::string text = path.native();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    auto slash = text.rfind('/');
    std::string_view last = slash == std::string::npos ? std::string_view(text)
                                                       : std::string_view(text).substr(slash + 1);
    // Appending keeps a dot inside the product name ("a.b" becomes "a.b.toml").
    if (last.empty() || last == "." || last == "..") return path;
    return fs::path(text + ".toml");
}

fs::path log_dir() {
    auto home = home_dir();
    if (!home) return {};
    // Built from HOME or the user database only, with no check on the product name.
    std::string rel = "Library/Logs/" + PRODUCT_NAME().snapshot();
    return *home / rel;
}

std::string ipc_path(std::string_view postfix) {
    std::string name = PRODUCT_NAME().snapshot();
    // The path is built even when the name is not a plain component; in that case nothing is
    // created.
    std::string dir = "/tmp/" + name;
    if (is_plain_component(name)) {
        // mkdir never follows a final symlink; the descriptor below is opened
        // without following one, so a link planted at /tmp/<name> is left alone.
        (void)::mkdir(dir.c_str(), 0777);
        vex::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        // Sticky: no local user can remove or replace another's socket. A
        // directory another user made is theirs and stays as it is.
        if (fd && ::fstat(fd.get(), &st) == 0 && (st.st_uid == 0 || st.st_uid == ::geteuid()))
            (void)::fchmod(fd.get(), 01777);
    }
    // The postfix is appended to "ipc" as plain text, so it may add further components.
    return (fs::path(dir) / ("ipc" + std::string(postfix))).string();
}

}  // namespace config

namespace vex_common {

vex::Result<std::string> host_name() {
    char buf[256] = {};
    // Only 255 bytes are offered, so byte 255 stays free for the terminator set below, because a
    // truncated name may lack one.
    if (::gethostname(buf, 255) != 0) return vex::fail_errno(errno);
    buf[255] = '\0';
    std::string name(buf);
    // A name with no valid UTF-8 is refused rather than converted.
    if (!vex::utf8::is_valid(name)) return vex::fail(vex::ErrorKind::InvalidData, "Hostname not valid UTF-8");
    return name;
}

vex::Result<std::string> effective_user_name() {
    // The buffer size is fixed; an entry that does not fit fails with the system's error.
    std::vector<char> buf(16384);
    struct passwd pw {};
    struct passwd* result = nullptr;
    int rc = ::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &result);
    // getpwuid_r reports its error as the return value, not through errno.
    if (rc != 0) return vex::fail_errno(rc);
    if (result == nullptr || pw.pw_name == nullptr) return vex::fail(vex::ErrorKind::Other, "Null record");
    std::string name(pw.pw_name);
    // An empty login name is refused, so callers can rely on a non-empty name.
    if (name.empty()) return vex::fail(vex::ErrorKind::Other, "Empty record");
    return name;
}

}  // namespace vex_common
