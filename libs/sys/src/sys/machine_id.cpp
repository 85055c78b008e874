/*
 * Finds the machine's platform UUID by running an ioreg program and parsing its output. The
 * program path is resolved once and cached under a mutex. An environment variable comes first,
 * then an ioreg beside the running executable, then the bare name. run_capture spawns the program
 * with stdin and stderr on /dev/null and stdout on a pipe, reads until end of file and reaps the
 * child. parse_platform_uuid takes the first line naming IOPlatformUUID that has an '=' and strips
 * spaces and quotes from its value.
 */
#include "sys/machine_id.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "base/fd.h"
#include "sys/executable_path.h"

// Passed to posix_spawn so the child inherits this process's environment.
extern char** environ;

namespace sys {
namespace {

constexpr std::string_view kNoMatch =
    "No matching IOPlatformUUID in `ioreg -rd1 -c IOPlatformExpertDevice` command.";

struct IoregSetting {
    std::mutex mutex;
    std::optional<std::string> program;
};

IoregSetting& IOREG_SETTING() {
    static IoregSetting setting;
    return setting;
}

// Falls back to the bare name when the executable path cannot be found.
std::string program_beside_executable() {
    auto exe = executable_path();
    if (!exe) return "ioreg";
    return (exe->parent_path() / "ioreg").string();
}

// Destroys the actions only if init succeeded; callers check ok before using them.
struct FileActions {
    posix_spawn_file_actions_t actions;
    bool ok = false;
    FileActions() { ok = posix_spawn_file_actions_init(&actions) == 0; }
    ~FileActions() {
        if (ok) posix_spawn_file_actions_destroy(&actions);
    }
};

// Example: `  "ABC-1"` becomes `ABC-1`. A string made only of spaces and quotes becomes empty.
std::string_view trim_spaces_and_quotes(std::string_view s) {
    constexpr std::string_view strip = " \"";
    auto first = s.find_first_not_of(strip);
    if (first == std::string_view::npos) return {};
    auto last = s.find_last_not_of(strip);
    return s.substr(first, last - first + 1);
}

}  // namespace

// The first call fixes the program, and later environment changes are ignored until
// reset_ioreg_program_for_tests clears it. An empty variable counts as unset.
std::string ioreg_program() {
    auto& setting = IOREG_SETTING();
    std::lock_guard lock(setting.mutex);
    if (!setting.program) {
        const char* env = std::getenv("NIMBREL_IOREG");
        setting.program = (env && *env) ? std::string(env) : program_beside_executable();
    }
    return *setting.program;
}

void reset_ioreg_program_for_tests() {
    auto& setting = IOREG_SETTING();
    std::lock_guard lock(setting.mutex);
    setting.program.reset();
}

vex::Result<std::string> run_capture(const std::string& program,
                                     const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return vex::fail_errno(errno);
    // Both ends are owned by UniqueFd, so every early return closes them.
    vex::UniqueFd read_end(fds[0]);
    vex::UniqueFd write_end(fds[1]);

    FileActions fa;
    if (!fa.ok) return vex::fail_errno(ENOMEM);
    // dup2 onto 0/1/2 clears close-on-exec for the child's copies only.
    if (int rc = posix_spawn_file_actions_addopen(&fa.actions, 0, "/dev/null", O_RDONLY, 0); rc != 0)
        return vex::fail_errno(rc);
    if (int rc = posix_spawn_file_actions_adddup2(&fa.actions, write_end.get(), 1); rc != 0)
        return vex::fail_errno(rc);
    if (int rc = posix_spawn_file_actions_addopen(&fa.actions, 2, "/dev/null", O_WRONLY, 0); rc != 0)
        return vex::fail_errno(rc);

    // argv borrows the strings' buffers, which live until the function returns.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    if (int rc = posix_spawn(&pid, program.c_str(), &fa.actions, nullptr, argv.data(), environ);
        rc != 0)
        return vex::fail_errno(rc);
    // Closes the parent's write end before reading; otherwise read_all would never see end of file
    // after the child exits.
    write_end.reset();

    auto out = vex::read_all(read_end.get());
    read_end.reset();

    int status = 0;
    // Retries only on EINTR. The exit status is not examined, so whatever the program printed is
    // returned.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return out;
}

// Example: `  "IOPlatformUUID" = "1234-AB"\r` gives `1234-AB`. A line naming the key without an
// '=' is skipped.
vex::Result<std::string> parse_platform_uuid(std::string_view output) {
    while (!output.empty()) {
        auto nl = output.find('\n');
        std::string_view line = output.substr(0, nl);
        output = nl == std::string_view::npos ? std::string_view{} : output.substr(nl + 1);
        if (line.find("IOPlatformUUID") == std::string_view::npos) continue;
        auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        auto value = line.substr(eq + 1);
        if (!value.empty() && value.back() == '\r') value.remove_suffix(1);
        return std::string(trim_spaces_and_quotes(value));
    }
    return vex::fail(vex::ErrorKind::NotFound, std::string(kNoMatch));
}

vex::Result<std::string> read_machine_uid() {
    auto out = run_capture(ioreg_program(), {"-rd1", "-c", "IOPlatformExpertDevice"});
    // A spawn or read failure is passed on unchanged; parsing can still fail with NotFound.
    if (!out) return std::unexpected(std::move(out.error()));
    return parse_platform_uuid(*out);
}

}  // namespace sys
