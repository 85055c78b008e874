/*
 * Tests the path helpers. Config files and logs are built from the home directory, the
 * organisation and the product name, under Library/Preferences and Library/Logs. Home falls back
 * to the user database when HOME is empty or unset, and every path is empty when neither source
 * gives a home. ipc_path must create a sticky, world-writable directory under /tmp without
 * following a symlink or changing a file or another user's directory. Odd names must not alter
 * /tmp, / or /etc. Host and effective user names must match the system. Names are set through
 * PRODUCT_NAME and ORGANIZATION and restored after each test.
 */
#include "config/paths.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/child.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ScopedEnv;
using testing_support::TempDir;

class PathsTest : public ::testing::Test {
protected:
    // Restores the product and organisation names so later tests see the defaults.
    void TearDown() override { config::reset_names_for_test(); }

    static void set_product(std::string name) { *config::PRODUCT_NAME().write() = std::move(name); }
    static void set_org(std::string name) { *config::ORGANIZATION().write() = std::move(name); }

    // A product name no other test (or parallel test process) uses.
    static std::string unique_product() {
        // The pid and a per-process counter keep names apart across parallel processes and across
        // tests in one process, so no test meets another test's entry in /tmp.
        static std::atomic<int> counter{0};
        return "nimbrel-paths-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    }
};

// Uses lstat, so a symlink reports its own mode rather than its target's. A failed call gives 0,
// which fails any mode or type check.
mode_t mode_of(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode;
}

TEST_F(PathsTest, BuildsPathsFromHomeAndNames) {
    struct Case {
        const char* home;
        const char* org;
        const char* product;
        const char* suffix;
        const char* config_file;
        const char* log_dir;
    };
    // The directory is org + "." + product, with spaces turned into "-", and the file is product +
    // suffix + ".toml". For example, "My App" with suffix "2" gives directory com.quendix.My-App
    // and file "My App2.toml".
    const Case cases[] = {
        {"/Users/a", "com.quendix", "Nimbrel", "2", "/Users/a/Library/Preferences/com.quendix.Nimbrel/Nimbrel2.toml",
         "/Users/a/Library/Logs/Nimbrel"},
        {"/Users/a", "com.quendix", "Nimbrel", "", "/Users/a/Library/Preferences/com.quendix.Nimbrel/Nimbrel.toml",
         "/Users/a/Library/Logs/Nimbrel"},
        {"/Users/a", "com.quendix", "Nimbrel", "_local",
         "/Users/a/Library/Preferences/com.quendix.Nimbrel/Nimbrel_local.toml", "/Users/a/Library/Logs/Nimbrel"},
        // Spaces become "-" in the directory name only.
        {"/Users/a", "com.quendix", "My App", "2", "/Users/a/Library/Preferences/com.quendix.My-App/My App2.toml",
         "/Users/a/Library/Logs/My App"},
        // A dot in the name keeps its text: ".toml" is appended.
        {"/h", "com.quendix", "a.b", "", "/h/Library/Preferences/com.quendix.a.b/a.b.toml", "/h/Library/Logs/a.b"},
        {"/h", "com.quendix", "a.b", "2", "/h/Library/Preferences/com.quendix.a.b/a.b2.toml", "/h/Library/Logs/a.b"},
        // The replacement covers the whole path text, home included.
        {"/Users/x/Application Support", "com.quendix", "Nimbrel", "2",
         "/Users/x/Preferences/Library/Preferences/com.quendix.Nimbrel/Nimbrel2.toml",
         "/Users/x/Application Support/Library/Logs/Nimbrel"},
        // Only U+0020 is replaced; empty names are left out of the identifier.
        {"/h", "my\torg x", "", "2", "/h/Library/Preferences/my\torg-x/2.toml", "/h/Library/Logs/"},
        {"/h", "", "P Q", "", "/h/Library/Preferences/P-Q/P Q.toml", "/h/Library/Logs/P Q"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.home) + " | " + c.org + " | " + c.product + " | " + c.suffix);
        ScopedEnv home("HOME", c.home);
        set_org(c.org);
        set_product(c.product);
        EXPECT_EQ(config::config_file(c.suffix).string(), c.config_file);
        EXPECT_EQ(config::log_dir().string(), c.log_dir);
        // config_path puts the given name in the same directory as config_file.
        EXPECT_EQ(config::config_path("x.y").string(), (fs::path(c.config_file).parent_path() / "x.y").string());
    }
}

TEST_F(PathsTest, EmptyProductNameGivesOrganisationAsIdentifier) {
    // With no product, the identifier is the organisation alone, without a trailing dot.
    EXPECT_EQ(config::app_identifier("com.quendix", ""), "com.quendix");
    EXPECT_EQ(config::app_identifier("", ""), "");
    ScopedEnv home("HOME", "/Users/a");
    set_product("");
    // The default organisation stays in place, so the directory is named by it alone.
    EXPECT_EQ(config::config_dir()->string(), "/Users/a/Library/Preferences/com.quendix");
}

TEST_F(PathsTest, EmptyHomeAsksTheUserDatabase) {
    struct passwd* pw = ::getpwuid(::getuid());
    ASSERT_NE(pw, nullptr);
    ASSERT_NE(pw->pw_dir[0], '\0');
    // Both an empty HOME and a missing HOME fall through to the passwd entry of the real uid.
    for (std::optional<std::string> value : {std::optional<std::string>(""), std::optional<std::string>()}) {
        ScopedEnv home("HOME", value);
        ASSERT_TRUE(config::home_dir().has_value());
        EXPECT_EQ(config::home_dir()->string(), pw->pw_dir);
        // No product is set here, so the log directory uses the default product name restored by
        // TearDown.
        EXPECT_EQ(config::log_dir(), fs::path(pw->pw_dir) / "Library/Logs/Nimbrel");
    }
}

// Without HOME and without a user-database entry every path is empty. Runs in
// a child that switches to a uid with no entry.
TEST_F(PathsTest, NoHomeAnywhereGivesEmptyPaths) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unknown uid";
    const uid_t unknown = testing_support::unknown_uid();
    // The lambda runs in a child, so unsetenv and setuid stay out of the test process. Each failed
    // check sets its own bit in the result, and 10 means the uid switch itself failed.
    EXPECT_EQ(testing_support::run_in_child([&] {
        ::unsetenv("HOME");
        if (::setuid(unknown) != 0) return 10;
        int bad = 0;
        if (config::home_dir().has_value()) bad |= 1;
        if (config::config_dir().has_value()) bad |= 2;
        if (!config::config_file("2").empty()) bad |= 4;
        if (!config::config_path("x").empty()) bad |= 8;
        if (!config::log_dir().empty()) bad |= 16;
        return bad;
          }),
          0);
}

TEST_F(PathsTest, IpcPathCreatesStickyWorldWritableDirectory) {
    std::string name = unique_product();
    set_product(name);
    std::string dir = "/tmp/" + name;
    // The suffix is appended to "ipc" inside a directory named after the product under /tmp.
    EXPECT_EQ(config::ipc_path("_service"), dir + "/ipc_service");
    // Mode 01777 is the sticky bit plus read, write and search for everyone.
    EXPECT_EQ(mode_of(dir) & 07777, 01777u);
    EXPECT_TRUE(S_ISDIR(mode_of(dir)));

    // An existing directory gets its mode back; the path stays the same.
    ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
    EXPECT_EQ(config::ipc_path(""), dir + "/ipc");
    EXPECT_EQ(mode_of(dir) & 07777, 01777u);
    fs::remove(dir);
}

// Another user's directory is theirs: its mode is not ours to change.
TEST_F(PathsTest, IpcPathLeavesAnotherUsersDirectoryAsItIs) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the directory away";
    std::string name = unique_product();
    std::string dir = "/tmp/" + name;
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    // Gives the directory to uid and gid 65534, so it is not the caller's.
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    set_product(name);
    EXPECT_EQ(config::ipc_path("_service"), dir + "/ipc_service");
    struct stat st {};
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    // The mode stays 0700 and the owner stays 65534, yet ipc_path still returns the path.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, 65534u);
    fs::remove(dir);
}

TEST_F(PathsTest, IpcPathNeverFollowsPlantedSymlink) {
    TempDir target;
    ASSERT_EQ(::chmod(target.str().c_str(), 0700), 0);
    std::string name = unique_product();
    std::string link = "/tmp/" + name;
    // The directory name is a symlink to a private directory, and ipc_path must leave both the
    // link and the target as they are.
    ASSERT_EQ(::symlink(target.str().c_str(), link.c_str()), 0);
    set_product(name);

    EXPECT_EQ(config::ipc_path("_service"), link + "/ipc_service");
    EXPECT_TRUE(S_ISLNK(mode_of(link)));
    EXPECT_EQ(mode_of(target.str()) & 07777, 0700u);
    fs::remove(link);
}

TEST_F(PathsTest, IpcPathLeavesFileAtDirectoryNameAlone) {
    std::string name = unique_product();
    std::string file = "/tmp/" + name;
    // A regular file sits where the directory would be. The path is still returned, and the file
    // keeps its mode and type.
    testing_support::write_file(file, "x");
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    set_product(name);
    EXPECT_EQ(config::ipc_path("_service"), file + "/ipc_service");
    EXPECT_EQ(mode_of(file) & 07777, 0600u);
    EXPECT_TRUE(S_ISREG(mode_of(file)));
    fs::remove(file);
}

TEST_F(PathsTest, IpcPathWithUnusualNameNeverTouchesTmpOrRoot) {
    struct Case {
        const char* product;
        const char* expected;
    };
    // Names are joined as text, so ".." and "../etc" point outside /tmp and "a/b" nests inside it.
    // The modes of /tmp, / and /etc must not change, and no nested directory may be created.
    const Case cases[] = {
        {"", "/tmp/ipc_service"},
        {".", "/tmp/./ipc_service"},
        {"..", "/tmp/../ipc_service"},
        {"../etc", "/tmp/../etc/ipc_service"},
        {"a/b", "/tmp/a/b/ipc_service"},
    };
    const mode_t tmp_before = mode_of("/tmp");
    const mode_t root_before = mode_of("/");
    const mode_t etc_before = mode_of("/etc");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.product);
        set_product(c.product);
        EXPECT_EQ(config::ipc_path("_service"), c.expected);
        EXPECT_EQ(mode_of("/tmp"), tmp_before);
        EXPECT_EQ(mode_of("/"), root_before);
        EXPECT_EQ(mode_of("/etc"), etc_before);
    }
    EXPECT_FALSE(fs::exists("/tmp/a/b"));
}

TEST(SystemNames, HostAndUserNamesMatchTheSystem) {
    char buf[256] = {};
    // gethostname gets 255 bytes of a zeroed 256-byte buffer, so a NUL terminator remains even
    // when the name fills the space.
    ASSERT_EQ(::gethostname(buf, 255), 0);
    auto host = vex_common::host_name();
    ASSERT_TRUE(host.has_value()) << host.error().message;
    EXPECT_EQ(*host, buf);

    // Uses the effective uid to match effective_user_name, not the real uid.
    struct passwd* pw = ::getpwuid(::geteuid());
    ASSERT_NE(pw, nullptr);
    auto user = vex_common::effective_user_name();
    ASSERT_TRUE(user.has_value()) << user.error().message;
    EXPECT_EQ(*user, pw->pw_name);
}

TEST(SystemNames, UnknownEffectiveUserIsNullRecord) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unknown uid";
    const uid_t unknown = testing_support::unknown_uid();
    EXPECT_EQ(testing_support::run_in_child([&] {
        // seteuid runs only in the child. A lookup for a uid with no passwd entry must fail with
        // the message "Null record".
        if (::seteuid(unknown) != 0) return 10;
        auto user = vex_common::effective_user_name();
        return !user.has_value() && user.error().message == "Null record" ? 0 : 1;
    }), 0);
}

}  // namespace
