// The service against a hostile or clumsy local user: another uid squatting
// or racing for its socket path, owning its socket directory or flooding it
// with connections, and a client that holds more connections than the
// service has descriptors.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "service/harness.h"
#include "support/wait.h"

namespace {

using namespace service_harness;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uid_t kNobody = 65534;
const std::string kClickTime = R"({"t":"ClickTime","c":0})";
const std::string kClickTimeReply = R"({"t":"ClickTime","c":0})";

sockaddr_un unix_address(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof(addr.sun_path) - 1));
    return addr;
}

// A forked child running `body` (system calls only) and exiting with its
// result; killed when the test leaves it behind.
class Child {
public:
    explicit Child(const std::function<int()>& body) : pid_(::fork()) {
        if (pid_ == 0) ::_exit(body());
    }
    Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    // Waits for the end; the exit code, or -1.
    int exit_code() {
        int status = 0;
        const bool exited = ::waitpid(std::exchange(pid_, -1), &status, 0) > 0 && WIFEXITED(status);
        return exited ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_;
};

bool become(uid_t uid) {
    return ::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, uid) == 0 && ::setresuid(uid, uid, uid) == 0;
}

// User plus system CPU time of a process, in clock ticks.
long cpu_ticks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    long utime = 0;
    long stime = 0;
    // Fields 3 to 13 come before utime (14) and stime (15).
    for (int i = 3; i <= 13; ++i) fields >> field;
    fields >> utime >> stime;
    return utime + stime;
}

long lines_with(const std::vector<std::string>& lines, std::string_view text) {
    return std::ranges::count_if(lines, [&](const auto& l) { return l.find(text) != std::string::npos; });
}

// Runs `body` as uid 65534 in a child; its exit code.
int as_nobody(const std::function<int()>& body) {
    return Child([&] { return become(kNobody) ? body() : 2; }).exit_code();
}

std::set<int> open_fds(pid_t pid) {
    std::set<int> open;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        open.insert(std::stoi(entry.path().filename().string()));
    return open;
}

// New descriptors take the lowest free number.
int lowest_free_fd(pid_t pid) {
    const auto open = open_fds(pid);
    int lowest = 0;
    while (open.contains(lowest)) ++lowest;
    return lowest;
}

long sockets_open(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd/";
    return std::ranges::count_if(open_fds(pid), [&](int fd) {
        std::error_code ec;
        return fs::read_symlink(dir + std::to_string(fd), ec).string().starts_with("socket:");
    });
}

// The failures the first "Accepting ... again" line counts; -1 without one.
long failed_attempts(const std::vector<std::string>& lines) {
    const std::string prefix = "Accepting ipc_service clients again after ";
    for (const auto& l : lines)
        if (const auto at = l.find(prefix); at != std::string::npos) return std::stol(l.substr(at + prefix.size()));
    return -1;
}

// What a socket folder holds besides the socket and its pid file, by name:
// a directory as its owner and the files in it.
std::map<std::string, std::string> folder_entries(const std::string& dir) {
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name == "ipc_service" || name == "ipc_service.pid") continue;
        struct stat st{};
        if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            entries[name] = "not a directory";
            continue;
        }
        std::string held = "uid " + std::to_string(st.st_uid) + ":";
        for (const auto& inner : fs::directory_iterator(entry.path()))
            held += " " + inner.path().filename().string() + "=" + testing_support::read_file(inner.path());
        entries[name] = held;
    }
    return entries;
}

// Processes of `uid` that connect to `path` and close at once, without
// blocking, as fast as they can until `end`. Returns once each has had a
// connection taken from the listen queue, so the flood is under way.
std::vector<Child> connect_and_close_flood(const std::string& path, uid_t uid, int processes, Clock::time_point end) {
    int ready[2];
    if (::pipe(ready) != 0) return {};
    std::vector<Child> flooders;
    for (int i = 0; i < processes; ++i)
        flooders.emplace_back([&] {
            if (!become(uid)) return 2;
            const sockaddr_un addr = unix_address(path);
            bool told = false;
            while (Clock::now() < end) {
                const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
                const bool queued = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
                ::close(fd);
                if (queued && !std::exchange(told, true) && ::write(ready[1], "x", 1) != 1) return 3;
            }
            return told ? 0 : 4;
        });
    ::close(ready[1]);
    char x;
    for (int i = 0; i < processes; ++i)
        if (::read(ready[0], &x, 1) != 1) break;
    ::close(ready[0]);
    return flooders;
}

// A client under load: a connect that finds the listen queue full is tried
// again at once, until `deadline`.
std::optional<RawClient> connect_under_load(const std::string& path, Clock::time_point deadline) {
    const sockaddr_un addr = unix_address(path);
    for (;;) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) return std::nullopt;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) == 0)
            return RawClient(fd);
        const int err = errno;
        ::close(fd);
        if (err != EAGAIN || Clock::now() >= deadline) return std::nullopt;
    }
}

class LocalAttackTest : public ServiceHarness {
protected:
    // A client of ours gets its answer.
    void expect_answered(const std::string& path) {
        auto client = RawClient::connect(path, 5000ms);
        ASSERT_TRUE(client);
        ASSERT_TRUE(client->send_frame(kClickTime));
        EXPECT_EQ(client->read_frame(), kClickTimeReply);
    }
    void expect_answered() { expect_answered(socket_path()); }

    // A fresh socket folder as the service makes it, root's and 01777.
    void fresh_socket_dir() {
        fs::remove_all(socket_dir());
        fs::create_directories(socket_dir());
        ASSERT_EQ(::chmod(socket_dir().c_str(), 01777), 0);
    }

    // A second instance gives up with the address-in-use error and leaves
    // what is at the socket path (`path` as this test sees it) as it was.
    void expect_second_instance_gives_up(const StartOptions& options, const std::string& path) {
        const std::string in_use =
            "Failed to start ipc_service server at path " + socket_path() + ": " + std::strerror(EADDRINUSE);
        struct stat kept{};
        ASSERT_EQ(::lstat(path.c_str(), &kept), 0);
        const long before = lines_with(log_lines(), in_use);
        auto& second = start(options);
        EXPECT_EQ(second.wait_exit(), 0);
        EXPECT_EQ(lines_with(log_lines(), in_use), before + 1);
        struct stat st{};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_ino, kept.st_ino);
    }

    // A second instance started while `first` serves gives up, and the first
    // keeps its socket and answers.
    void expect_second_instance_refused(ServiceProcess& first, StartOptions options = {},
                                        const std::string& seen_path = {}) {
        const std::string path = seen_path.empty() ? socket_path() : seen_path;
        expect_second_instance_gives_up(options, path);
        EXPECT_TRUE(first.running());
        struct stat st{};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_uid, 0u);
        expect_answered(path);
    }

    // Trace lines, and the undefined-behaviour checker kept from probing
    // memory through a pipe, which it cannot make at the open-file limit;
    // its type checks would then report nonsense.
    StartOptions at_descriptor_limit() {
        const fs::path suppressions = root() / "ubsan.supp";
        testing_support::write_file(suppressions, "vptr_check:*\n");
        const char* ubsan = std::getenv("UBSAN_OPTIONS");
        StartOptions options;
        options.env["UBSAN_OPTIONS"] = std::string(ubsan ? ubsan : "") + ":suppressions=" + suppressions.string();
        options.env["NIMBREL_LOG"] = "trace";
        return options;
    }
};

// Whatever answers at the path, it is no instance of ours unless its socket
// and its listening peer belong to root or to us, and the process named by a
// pid file of root's or ours (or, without one, the listener) runs our program.
TEST_F(LocalAttackTest, ASquatterOfAnotherUidIsReplaced) {
    struct Case {
        const char* name;
        uid_t socket_owner;
        uid_t pid_file_owner;
        uid_t listener;
        const char* program = "service";
    } cases[] = {
        {"all of another uid", kNobody, kNobody, kNobody},
        {"files ours, listener of another uid", 0, 0, kNobody},
        {"pid file of another uid, listener of another program", 0, kNobody, 0, "squatter"},
        {"socket of another uid", kNobody, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(socket_dir());
        ASSERT_EQ(::chmod(socket_dir().c_str(), 01777), 0);
        ::unlink(socket_path().c_str());
        ::unlink(pid_path().c_str());
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const std::string path = socket_path();
        const std::string pid_file = pid_path();
        Child squatter([&] {
            // Answering at the service's path, named like it unless the case says otherwise.
            ::prctl(PR_SET_NAME, c.program, 0, 0, 0);
            const sockaddr_un addr = unix_address(path);
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return 2;
            if (::chown(path.c_str(), c.socket_owner, c.socket_owner) != 0) return 3;
            char pid[32];
            const int n = std::snprintf(pid, sizeof pid, "%d", static_cast<int>(::getpid()));
            const int out = ::open(pid_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            if (out < 0 || ::write(out, pid, static_cast<std::size_t>(n)) != n) return 4;
            if (::fchown(out, c.pid_file_owner, c.pid_file_owner) != 0) return 5;
            ::close(out);
            // A listening socket's peer credentials are taken at listen().
            if (c.listener != 0 && !become(c.listener)) return 6;
            if (::listen(fd, 16) != 0) return 7;
            (void)!::write(ready[1], "x", 1);
            ::pause();
            return 0;
        });
        ::close(ready[1]);
        char x;
        ASSERT_EQ(::read(ready[0], &x, 1), 1);
        ::close(ready[0]);

        auto& service = start_ready();
        EXPECT_TRUE(service.running());
        struct stat st{};
        ASSERT_EQ(::lstat(socket_path().c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        ASSERT_EQ(::lstat(pid_path().c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        expect_answered();  // the squatter never answers
        service.stop();
    }
}

// Another uid may create entries in the socket folder: whatever it left at
// the socket or pid path, the service serves there and writes its pid file,
// and a second instance finds the first and gives up. A directory that still
// holds entries is moved aside whole, never opened.
TEST_F(LocalAttackTest, APlantedPathIsReplacedAndASecondInstanceGivesUp) {
    const auto empty_directory = [](const std::string& p) { return ::mkdir(p.c_str(), 0755); };
    const auto directory_holding_a_file = [](const std::string& p) {
        if (::mkdir(p.c_str(), 0755) != 0) return 3;
        const int fd = ::open((p + "/mine").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        return fd >= 0 && ::write(fd, "kept", 4) == 4 ? 0 : 4;
    };
    const std::map<std::string, std::string> none;
    const std::map<std::string, std::string> moved_aside{{"<aside>", "uid 65534: mine=kept"}};
    struct Case {
        const char* name;
        bool at_socket;                                // else at the pid path
        std::function<int(const std::string&)> plant;  // as uid 65534
        std::map<std::string, std::string> left;       // what is left beside the socket
    } cases[] = {
        {"empty directory at the pid path", false, empty_directory, none},
        {"directory holding a file at the pid path", false, directory_holding_a_file, moved_aside},
        {"empty directory at the socket path", true, empty_directory, none},
        {"directory holding a file at the socket path", true, directory_holding_a_file, moved_aside},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_socket_dir();
        const std::string planted = c.at_socket ? socket_path() : pid_path();
        ASSERT_EQ(as_nobody([&] { return c.plant(planted); }), 0);

        auto& first = start_ready();
        struct stat st{};
        ASSERT_EQ(::lstat(socket_path().c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_uid, 0u);
        ASSERT_EQ(::lstat(pid_path().c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(testing_support::read_file(pid_path()), std::to_string(first.pid()));
        // A moved-aside entry is found under whatever private name it got.
        std::map<std::string, std::string> left;
        for (const auto& [name, held] : folder_entries(socket_dir())) left[name.starts_with(".") ? "<aside>" : name] = held;
        EXPECT_EQ(left, c.left);

        expect_second_instance_refused(first);
        first.stop();
    }
    EXPECT_EQ(lines_with(log_lines(), "pid file"), 0);
    EXPECT_EQ(lines_with(log_lines(), "Is a directory"), 0);
}

// A pid file that went missing or was swapped for something of another uid
// while the first instance serves: the listener's own credentials show a
// live instance of ours, and a second one still gives up.
TEST_F(LocalAttackTest, ALiveInstanceWithoutAUsablePidFileKeepsItsSocket) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> spoil;
    } cases[] = {
        {"pid file gone", [](const std::string& p) { ASSERT_EQ(::unlink(p.c_str()), 0); }},
        {"directory of another uid",
         [](const std::string& p) {
             ASSERT_EQ(::unlink(p.c_str()), 0);
             ASSERT_EQ(as_nobody([&] { return ::mkdir(p.c_str(), 0755); }), 0);
         }},
        {"pid file of another uid", [](const std::string& p) { ASSERT_EQ(::chown(p.c_str(), kNobody, kNobody), 0); }},
        // Root's own, yet no pid file: only a regular file names a process.
        {"directory of root",
         [](const std::string& p) {
             ASSERT_EQ(::unlink(p.c_str()), 0);
             ASSERT_EQ(::mkdir(p.c_str(), 0755), 0);
         }},
        {"link of root to the pid file",
         [](const std::string& p) {
             ASSERT_EQ(::rename(p.c_str(), (p + ".real").c_str()), 0);
             ASSERT_EQ(::symlink((p + ".real").c_str(), p.c_str()), 0);
         }},
        {"fifo of root",
         [](const std::string& p) {
             ASSERT_EQ(::unlink(p.c_str()), 0);
             ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_socket_dir();
        auto& first = start_ready();
        c.spoil(pid_path());
        expect_second_instance_refused(first);
        first.stop();
    }
}

// An instance that accepts nothing for a while, its listen queue filled by
// another uid, is still alive: a second instance whose probe finds the queue
// full gives up and leaves the socket and pid file to the first.
TEST_F(LocalAttackTest, AFullListenQueueStillCountsAsALiveInstance) {
    auto& first = start_ready();
    const std::string path = socket_path();
    ASSERT_EQ(::kill(first.pid(), SIGSTOP), 0);
    struct Resume {
        pid_t pid;
        ~Resume() { ::kill(pid, SIGCONT); }
    } resume{first.pid()};

    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    Child filler([&] {
        // Room for more connections than any listen queue holds.
        const rlimit room{8192, 8192};
        if (::setrlimit(RLIMIT_NOFILE, &room) != 0 || !become(kNobody)) return 2;
        const sockaddr_un addr = unix_address(path);
        for (int i = 0; i < 8000; ++i) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) continue;
            if (errno != EAGAIN) return 3;
            (void)!::write(ready[1], "x", 1);
            ::pause();
        }
        return 4;
    });
    ::close(ready[1]);
    char x;
    ASSERT_EQ(::read(ready[0], &x, 1), 1) << "the queue never filled";
    ::close(ready[0]);

    expect_second_instance_gives_up({}, path);

    ASSERT_EQ(::kill(first.pid(), SIGCONT), 0);
    EXPECT_EQ(testing_support::read_file(pid_path()), std::to_string(first.pid()));
    expect_answered();
    EXPECT_TRUE(first.running());
}

// With no room left on its file system the pid file cannot be written: that
// is an error in the log, an earlier instance's pid file goes, the service
// serves on, and a second instance still finds it by its listener.
TEST_F(LocalAttackTest, APidFileThatCannotBeWrittenIsLoggedAndTheSocketKept) {
    // The socket folder is a full one-page file system in the service's own
    // mount namespace, holding the pid file of an instance that is gone; the
    // test sees it through /proc/<pid>/root.
    const std::string dir = socket_dir();
    StartOptions options;
    options.wrapper = {"/usr/bin/unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                       "mkdir -p '" + dir + "' && mount -t tmpfs -o size=4k,mode=1777 tmpfs '" + dir +
                           "' && printf 4194999 > '" + pid_path() + "' && { cat /dev/zero > '" + dir +
                           "/.fill' 2>/dev/null; exec \"$0\" \"$@\"; }"};
    auto& first = start(options);
    const std::string failed = "Failed to write ipc_service pid file at path " + pid_path() + ": ";
    ASSERT_TRUE(wait_log(failed)) << first.output();
    const auto lines = log_lines();
    const auto line = std::ranges::find_if(lines, [&](const auto& l) { return l.find(failed) != std::string::npos; });
    EXPECT_NE(line->find("] ERROR ["), std::string::npos) << *line;
    EXPECT_EQ(log_message(*line), failed + std::strerror(ENOSPC));

    const std::string seen = "/proc/" + std::to_string(first.pid()) + "/root" + socket_path();
    expect_answered(seen);
    EXPECT_EQ(folder_entries(fs::path(seen).parent_path()), (std::map<std::string, std::string>{{".fill", "not a directory"}}));
    EXPECT_FALSE(fs::exists(seen + ".pid"));
    StartOptions beside;
    beside.wrapper = {"/usr/bin/nsenter", "--target", std::to_string(first.pid()), "--mount", "--"};
    expect_second_instance_refused(first, beside, seen);
}

// A binder of another uid looping on the path while a stale socket is
// replaced never gets in between: every start serves.
TEST_F(LocalAttackTest, ARacingBinderOfAnotherUidNeverTakesThePath) {
    fs::create_directories(socket_dir());
    ASSERT_EQ(::chmod(socket_dir().c_str(), 01777), 0);
    {
        const sockaddr_un addr = unix_address(socket_path());
        const int old = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(::bind(old, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
        ::close(old);
    }
    testing_support::write_file(pid_path(), "4194999");
    const std::string path = socket_path();
    Child racer([&] {
        if (!become(kNobody)) return 2;
        const sockaddr_un addr = unix_address(path);
        const auto end = Clock::now() + std::chrono::seconds(60);
        while (Clock::now() < end) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            (void)::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
            ::close(fd);
        }
        return 0;
    });
    for (int i = 0; i < 12; ++i) {
        SCOPED_TRACE(i);
        auto& service = start_ready();
        ASSERT_TRUE(service.running()) << "start " << i << " lost the path";
        service.stop();
    }
    EXPECT_EQ(lines_with(log_lines(), "Failed to start"), 0);
}

// A socket directory of another user is theirs: left exactly as it was, and
// the service does not serve in it.
TEST_F(LocalAttackTest, ASocketDirectoryOfAnotherUidIsLeftAsItIs) {
    ASSERT_EQ(::mkdir(socket_dir().c_str(), 0700), 0);
    ASSERT_EQ(::chmod(socket_dir().c_str(), 0700), 0);
    ASSERT_EQ(::chown(socket_dir().c_str(), kNobody, kNobody), 0);
    auto& service = start();
    EXPECT_EQ(service.wait_exit(), 0);
    struct stat st{};
    ASSERT_EQ(::lstat(socket_dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, kNobody);
    EXPECT_FALSE(fs::exists(socket_path()));
    EXPECT_EQ(lines_with(log_lines(), "Failed to start ipc_service: socket directory " + socket_dir() +
                                          " is owned by uid 65534"),
              1);
}

// At the open-file limit the accept loop pauses instead of spinning on the
// readable listener, logs the episode in two lines, and serves again once
// descriptors are free.
TEST_F(LocalAttackTest, DescriptorExhaustionPausesAcceptingWithoutFloodingTheLog) {
    auto& service = start_ready(at_descriptor_limit());
    const pid_t pid = service.pid();
    // The readiness probe has ended and given its descriptor back.
    ASSERT_TRUE(wait_log("ipc '_service' connection closed: "));
    // Room for three more descriptors.
    const rlim_t room = static_cast<rlim_t>(lowest_free_fd(pid) + 3);
    const rlimit limit{room, room};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &limit, nullptr), 0);

    const auto episode_start = Clock::now();
    std::vector<RawClient> held;
    for (int i = 0; i < 40; ++i) held.push_back(connect());
    ASSERT_TRUE(wait_log("Couldn't get client: "));

    const std::size_t lines_before = log_lines().size();
    const long ticks_before = cpu_ticks(pid);
    const auto window_start = Clock::now();
    // A measuring window, not a wait for an event: a spinning loop burns it.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const long ticks = cpu_ticks(pid) - ticks_before;
    const double seconds = std::chrono::duration<double>(Clock::now() - window_start).count();
    const double cpu_seconds = static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    EXPECT_LT(cpu_seconds, 0.1 * seconds) << cpu_seconds << " s of CPU in " << seconds << " s";
    EXPECT_LE(log_lines().size(), lines_before + 2);
    EXPECT_EQ(lines_with(log_lines(), "Couldn't get client: "), 1);

    held.clear();
    ASSERT_TRUE(wait_log("Accepting ipc_service clients again after "));
    // Pauses growing from 10 ms to 1 s fit at most 7 + t failures into t
    // seconds (they only ever end late), plus one per connection that ended
    // meanwhile; a pause that stays short fails a hundred times a second.
    const double episode = std::chrono::duration<double>(Clock::now() - episode_start).count();
    EXPECT_LE(static_cast<double>(failed_attempts(log_lines())), 12 + episode) << "in " << episode << " s";
    expect_answered();
    EXPECT_TRUE(service.running());
}

// Each of our connections that ends while accepting is paused wakes the
// loop for another try at once: the connections here hold descriptors above
// the limit, so every try fails and is counted, and nothing but those ends
// could make the count reach their number this soon.
TEST_F(LocalAttackTest, EveryConnectionEndingWakesThePausedAcceptLoop) {
    auto& service = start_ready(at_descriptor_limit());
    const pid_t pid = service.pid();
    const std::string closed = "ipc '_service' connection closed: ";
    ASSERT_TRUE(wait_log(closed));
    // Only the listener is left, so every descriptor below the lowest free
    // one stays taken while the test runs.
    ASSERT_TRUE(testing_support::wait_until([&] { return sockets_open(pid) == 1; }));
    const rlim_t lowest_free = static_cast<rlim_t>(lowest_free_fd(pid));
    constexpr int kEnds = 30;
    std::vector<std::optional<RawClient>> held;
    for (int i = 0; i < kEnds; ++i) {
        held.push_back(connect());
        ASSERT_TRUE(held.back()->send_frame(kClickTime));
        ASSERT_EQ(held.back()->read_frame(), kClickTimeReply);  // accepted, above the coming limit
    }
    // The soft limit only, so it can be raised again.
    rlimit before{};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &before), 0);
    const rlimit limit{lowest_free, before.rlim_max};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &limit, nullptr), 0);

    auto waiting = connect();
    ASSERT_TRUE(waiting.send_frame(kClickTime));
    ASSERT_TRUE(wait_log("Couldn't get client: "));
    const long ended_before = lines_with(log_lines(), closed);
    for (int i = 0; i < kEnds; ++i) {
        held[i].reset();
        ASSERT_TRUE(testing_support::wait_until([&] { return lines_with(log_lines(), closed) == ended_before + i + 1; }));
    }
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &before, nullptr), 0);
    ASSERT_TRUE(wait_log("Accepting ipc_service clients again after "));
    EXPECT_GE(failed_attempts(log_lines()), kEnds + 1);
    EXPECT_EQ(waiting.read_frame(), kClickTimeReply);
}

// A flood of connections from another uid: each is refused before any read,
// the first is logged, the rest only as one count per interval, and our own
// clients are served meanwhile.
TEST_F(LocalAttackTest, AFloodOfRefusedPeersLeavesTheLogSmall) {
    start_ready();
    const std::string path = socket_path();
    constexpr int kFlooders = 4;
    int counts[2];
    ASSERT_EQ(::pipe(counts), 0);
    std::vector<Child> flooders;
    for (int i = 0; i < kFlooders; ++i)
        flooders.emplace_back([&] {
            if (!become(kNobody)) return 2;
            const sockaddr_un addr = unix_address(path);
            long connected = 0;
            const auto end = Clock::now() + std::chrono::milliseconds(1500);
            while (Clock::now() < end) {
                const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
                if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) ++connected;
                ::close(fd);
            }
            return ::write(counts[1], &connected, sizeof connected) == sizeof connected ? 0 : 3;
        });
    ::close(counts[1]);
    expect_answered();
    long total = 0;
    for (auto& f : flooders) {
        EXPECT_EQ(f.exit_code(), 0);
        long n = 0;
        ASSERT_EQ(::read(counts[0], &n, sizeof n), static_cast<ssize_t>(sizeof n));
        total += n;
    }
    ::close(counts[0]);
    ASSERT_GT(total, 1);
    expect_answered();

    const std::string summary = "Refused " + std::to_string(total - 1) +
                                " ipc_service connections from uid 65534 in the last 10 s";
    EXPECT_TRUE(wait_log(summary, std::chrono::seconds(20))) << total << " connections";
    const auto lines = log_lines();
    EXPECT_EQ(lines_with(lines, "Refused ipc_service connection from uid 65534"), 1);
    EXPECT_EQ(lines_with(lines, "Refused "), 2);
    EXPECT_LE(lines.size(), 10u);
}

// Another uid floods the socket with connections, each refused before any
// read. The accept loop lets what is ready run between its accepts, so each
// request of ours is answered within moments while the flood goes on.
TEST_F(LocalAttackTest, AFloodOfRefusedPeersKeepsNoClientWaiting) {
    start_ready();
    const std::string system_info = R"({"t":"SystemInfo","c":null})";
    const auto flood_end = Clock::now() + std::chrono::seconds(10);
    auto flooders = connect_and_close_flood(socket_path(), kNobody, 4, flood_end);
    ASSERT_EQ(flooders.size(), 4u);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const auto asked = Clock::now();
        const auto deadline = asked + std::chrono::seconds(2);
        auto client = connect_under_load(socket_path(), deadline);
        ASSERT_TRUE(client) << "no connection within 2 s";
        ASSERT_TRUE(client->send_frame(system_info));
        const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
        const auto reply = client->read_frame(std::max(left, Millis(0)));
        const auto answered = Clock::now();
        ASSERT_TRUE(reply) << "no answer within 2 s";
        std::cout << "[ latency ] answered in " << std::chrono::duration<double, std::milli>(answered - asked).count()
                  << " ms during the flood\n";
        EXPECT_TRUE(reply->starts_with(R"({"t":"SystemInfo","c":"log_path: )")) << *reply;
        EXPECT_LT(answered, flood_end) << "answered only once the flood was over";
    }
    for (auto& f : flooders) EXPECT_EQ(f.exit_code(), 0);
}

// Our own user connects and closes from several processes as fast as they
// can: each accepted connection ends before many more are taken, so neither
// memory nor descriptors pile up, and the service answers afterwards.
TEST_F(LocalAttackTest, AConnectStormOfOurOwnUserPilesNothingUp) {
    StartOptions options;
    without_quarantine(options);
    auto& service = start_ready(options);
    const long before = proc_status_kb(service.pid(), "VmHWM");
    ASSERT_GT(before, 0);
    auto storm = connect_and_close_flood(socket_path(), ::geteuid(), 4, Clock::now() + std::chrono::seconds(5));
    ASSERT_EQ(storm.size(), 4u);
    for (auto& f : storm) EXPECT_EQ(f.exit_code(), 0);
    const long after = proc_status_kb(service.pid(), "VmHWM");
    std::cout << "[ memory ] peak grew by " << static_cast<double>(after - before) / 1024 << " MiB\n";
    EXPECT_LE(after - before, 4 * 1024) << "peak grew from " << before << " kB to " << after << " kB";
    expect_answered();
    EXPECT_EQ(lines_with(log_lines(), "Too many open files"), 0);
    EXPECT_EQ(lines_with(log_lines(), "Couldn't get client"), 0);
}

}  // namespace
