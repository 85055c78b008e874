// IPC server cost: one request/reply round trip through the real server
// (handler answering at once) against a bare Unix-socket ping-pong of the
// same bytes; the real request handler answering "Options" and "Config" "id"
// against a bare socket answering the same bytes, as a ratio measured in the
// same loop; start-up time of the service to a ready socket, idle memory.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "config/config.h"
#include "config/paths.h"
#include "ipc/handler.h"
#include "ipc/server.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Under 64 bytes, so frame() can use its one-byte header: these 39 bytes give header 156.
const std::string kRequest = R"({"t":"ChatMessage","c":{"text":"ping"}})";

// The header byte is the length shifted left by two, its low two bits zero marking a one-byte
// header, the same form any_frame and read_frame use.
std::string frame(std::string_view payload) {
    std::string out(1, static_cast<char>(payload.size() << 2));  // payloads here are < 64 bytes
    return out.append(payload);
}

// A connected socket, or -1 after closing it when nothing listens at the path yet; callers retry
// on -1.
int connect_to(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Loops over short reads until n bytes have arrived; end of stream or an error gives false, with a
// partial read left in out.
bool read_exact(int fd, char* out, std::size_t n) {
    while (n > 0) {
        ssize_t r = ::recv(fd, out, n, 0);
        if (r <= 0) return false;
        out += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// Both round trips run with client and server on one CPU. Wake-ups across
// CPUs on a virtual machine vary several-fold from run to run and would
// drown the difference between the two servers; on one CPU both pay the
// same switches and the code paths decide. Threads started while pinned
// inherit the pin; the destructor restores the old mask.
class PinToOneCpu {
public:
    PinToOneCpu() {
        ::sched_getaffinity(0, sizeof(old_), &old_);
        cpu_set_t one;
        CPU_ZERO(&one);
        // The CPU the thread runs on at this moment becomes the only one allowed.
        CPU_SET(::sched_getcpu(), &one);
        ::sched_setaffinity(0, sizeof(one), &one);
    }
    ~PinToOneCpu() { ::sched_setaffinity(0, sizeof(old_), &old_); }

private:
    cpu_set_t old_;
};

// The client side of both benchmarks: write one frame, read one frame.
void ping_pong(benchmark::State& state, int fd) {
    // The reply buffer is sized to the request, since both servers here echo it; only the last
    // reply is compared, after the loop.
    const std::string request = frame(kRequest);
    std::string reply(request.size(), '\0');
    for (auto _ : state) {
        // A short send or a closed connection ends the run as an error rather than timing a broken
        // loop.
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()) ||
            !read_exact(fd, reply.data(), reply.size())) {
            state.SkipWithError("connection lost");
            break;
        }
    }
    if (reply != request) state.SkipWithError("reply differs from the request");
}

void BM_BareSocketRoundTrip(benchmark::State& state) {
    PinToOneCpu pin;
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    // The echo thread reads one-byte headers only, as frame() writes; it stops when the client
    // closes its end, which is why fds[0] is closed before the join.
    std::thread echo([fd = fds[1]] {
        char header;
        std::string payload;
        while (read_exact(fd, &header, 1)) {
            payload.resize(static_cast<unsigned char>(header) >> 2);
            if (!read_exact(fd, payload.data(), payload.size())) break;
            std::string out = std::string(1, header) + payload;
            if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) <= 0) break;
        }
        ::close(fd);
    });
    ping_pong(state, fds[0]);
    ::close(fds[0]);
    echo.join();
}
BENCHMARK(BM_BareSocketRoundTrip)->UseRealTime();

// Sends each message back unchanged, ignoring the send's result.
ipc::Task<void> answer_at_once(ipc::Data message, ipc::IpcConnection& connection) {
    auto sent = co_await connection.send(message);
    (void)sent;
}

void BM_ServerRoundTrip(benchmark::State& state) {
    PinToOneCpu pin;
    *config::PRODUCT_NAME().write() = "nimbrel-bench-" + std::to_string(::getpid());
    const std::string path = config::ipc_path("_bench");
    ipc::set_handler(answer_at_once);
    // A one-thread context run by one server thread; stop() below ends run() so that the join
    // returns.
    asio::io_context ctx{1};
    asio::co_spawn(ctx, ipc::run_server("_bench"), asio::detached);
    std::thread server([&] { ctx.run(); });
    int fd = -1;
    // Up to 1000 tries 2 ms apart, about two seconds, for the server to begin listening.
    for (int i = 0; i < 1000 && fd < 0; ++i) {
        fd = connect_to(path);
        if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (fd < 0) state.SkipWithError("server did not start");
    else ping_pong(state, fd);
    ::close(fd);
    ctx.stop();
    server.join();
    // Removes the socket's directory so that later runs start without it.
    fs::remove_all(fs::path(path).parent_path());
}
BENCHMARK(BM_ServerRoundTrip)->UseRealTime();

// ---- the request handler

// Frames of any size (header of 1 to 4 bytes).
std::string any_frame(std::string_view payload) {
    const std::uint64_t n = payload.size();
    // The header grows with the length: 100 bytes give k 2 and header 401, written low byte first
    // as 0x91 0x01, the low two bits holding k-1.
    const std::size_t k = n < (1u << 6) ? 1 : n < (1u << 14) ? 2 : n < (1u << 22) ? 3 : 4;
    const std::uint64_t header = (n << 2) | (k - 1);
    std::string out;
    for (std::size_t i = 0; i < k; ++i) out += static_cast<char>((header >> (8 * i)) & 0xFF);
    return out.append(payload);
}

bool read_frame(int fd, std::string& payload) {
    unsigned char head[4] = {};
    if (!read_exact(fd, reinterpret_cast<char*>(head), 1)) return false;
    // Reading 0x91 first: low bits 1 mean k 2, the second byte completes 401, and 401 >> 2 is a
    // 100-byte payload.
    const std::size_t k = (head[0] & 3u) + 1;
    if (k > 1 && !read_exact(fd, reinterpret_cast<char*>(head) + 1, k - 1)) return false;
    std::uint64_t header = 0;
    for (std::size_t i = 0; i < k; ++i) header |= std::uint64_t(head[i]) << (8 * i);
    payload.resize(static_cast<std::size_t>(header >> 2));
    return read_exact(fd, payload.data(), payload.size());
}

double seconds_since(Clock::time_point begin) {
    return std::chrono::duration<double>(Clock::now() - begin).count();
}

// Each iteration makes one round trip to a bare socket that answers with
// the handler's reply bytes, then one to the service's handler; the counters
// give both means and their ratio. Alternating in one loop keeps load
// changes of the machine out of the ratio.
void handler_against_bare(benchmark::State& state, const ipc::Data& request) {
    PinToOneCpu pin;
    // HOME is set to a fresh directory, removed at the end, before the ID is stored and the server
    // started.
    char home_template[] = "/tmp/nimbrel-bench-home-XXXXXX";
    const std::string home = ::mkdtemp(home_template);
    ::setenv("HOME", home.c_str(), 1);
    *config::PRODUCT_NAME().write() = "nimbrel-bench-h-" + std::to_string(::getpid());
    config::store_id("123456789");  // no ID generation inside the loop
    const std::string path = config::ipc_path("_bench_handler");
    ipc::set_handler(ipc::handle);
    asio::io_context ctx{1};
    asio::co_spawn(ctx, ipc::run_server("_bench_handler"), asio::detached);
    std::thread server([&] { ctx.run(); });
    int handler_fd = -1;
    for (int i = 0; i < 1000 && handler_fd < 0; ++i) {
        handler_fd = connect_to(path);
        if (handler_fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // One request first fetches the handler's real reply; the bare server then answers every
    // request with exactly those bytes, so both sides move the same sizes.
    const std::string wire = any_frame(request.to_json());
    std::string reply;
    if (handler_fd < 0 || ::send(handler_fd, wire.data(), wire.size(), MSG_NOSIGNAL) <= 0 ||
        !read_frame(handler_fd, reply)) {
        state.SkipWithError("handler did not answer");
    } else {
        int fds[2];
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
        std::thread bare([fd = fds[1], answer = any_frame(reply)] {
            std::string in;
            while (read_frame(fd, in))
                if (::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) <= 0) break;
            ::close(fd);
        });
        double bare_total = 0, handler_total = 0;
        std::string got;
        for (auto _ : state) {
            auto begin = Clock::now();
            // The bare trip goes first in each iteration and counts only toward bare_total;
            // SetIterationTime reports the handler's trip as the benchmark's time.
            if (::send(fds[0], wire.data(), wire.size(), MSG_NOSIGNAL) <= 0 || !read_frame(fds[0], got)) break;
            bare_total += seconds_since(begin);
            begin = Clock::now();
            if (::send(handler_fd, wire.data(), wire.size(), MSG_NOSIGNAL) <= 0 || !read_frame(handler_fd, got)) {
                state.SkipWithError("connection lost");
                break;
            }
            const double handler = seconds_since(begin);
            handler_total += handler;
            state.SetIterationTime(handler);
        }
        if (got != reply) state.SkipWithError("reply changed");
        const double n = static_cast<double>(state.iterations());
        // The ratio is handler over bare, e.g. 30 µs against 20 µs gives 1.5; with no iterations
        // or no bare time the counters are left out.
        if (n > 0 && bare_total > 0) {
            state.counters["bare_us"] = bare_total / n * 1e6;
            state.counters["handler_us"] = handler_total / n * 1e6;
            state.counters["ratio"] = handler_total / bare_total;
        }
        ::close(fds[0]);
        bare.join();
    }
    // Teardown runs on both paths, closing the handler socket only if one was connected.
    if (handler_fd >= 0) ::close(handler_fd);
    ctx.stop();
    server.join();
    fs::remove_all(fs::path(path).parent_path());
    fs::remove_all(home);
}

void BM_HandlerOptionsGet(benchmark::State& state) { handler_against_bare(state, ipc::Data::Options{}); }
// Manual time, so the reported time is the handler's round trip alone.
BENCHMARK(BM_HandlerOptionsGet)->UseManualTime();

void BM_HandlerConfigGetId(benchmark::State& state) {
    // A config request for "id" with its second field empty.
    handler_against_bare(state, ipc::Data::Config{"id", std::nullopt});
}
BENCHMARK(BM_HandlerConfigGetId)->UseManualTime();

// ---- the service program

std::string service_binary() {
    // The service binary is looked for beside this benchmark's own executable, found through
    // /proc/self/exe.
    return (fs::read_symlink("/proc/self/exe").parent_path() / "service").string();
}

// Reads a kB field of /proc/<pid>/status: "VmRSS:\t 12345 kB" gives 12345, skipping one character
// after the colon and strtol skipping the rest of the blanks; 0 when the field or file is missing.
long status_kb(pid_t pid, const char* field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(field)) return std::strtol(line.c_str() + std::strlen(field) + 1, nullptr, 10);
    return 0;
}

// A bundle of its own: <T>/MacOS/service, <T>/Resources/custom_.txt, HOME.
struct Bundle {
    fs::path root;
    std::string name;
    Bundle() {
        name = "nimbrel-bench-svc-" + std::to_string(::getpid());
        root = fs::temp_directory_path() / name;
        fs::create_directories(root / "MacOS");
        fs::create_directories(root / "Resources");
        fs::create_directories(root / "home");
        fs::copy_file(service_binary(), root / "MacOS" / "service", fs::copy_options::overwrite_existing);
        // custom_.txt holds {"app-name": name} as base64, giving this bundle its own app name.
        const std::string json = "{\"app-name\":\"" + name + "\"}";
        std::string b64(sodium_base64_ENCODED_LEN(json.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
        sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(json.data()), json.size(),
                          sodium_base64_VARIANT_ORIGINAL);
        // The encoded-length macro counts the terminating NUL; cutting at strlen keeps it out of
        // the file.
        b64.resize(std::strlen(b64.c_str()));
        std::ofstream(root / "Resources" / "custom_.txt") << b64;
    }
    ~Bundle() {
        fs::remove_all(root);
        fs::remove_all("/tmp/" + name);
    }
    // The socket path the readiness loop connects to, under /tmp/<name>, which the destructor also
    // removes.
    std::string socket() const { return "/tmp/" + name + "/ipc_service"; }
    pid_t start() const {
        const std::string exe = (root / "MacOS" / "service").string();
        const std::string home = (root / "home").string();
        pid_t pid = ::fork();
        // The child takes the bundle's HOME and /dev/null for its standard streams before exec; it
        // exits with 127 if exec fails.
        if (pid == 0) {
            ::setenv("HOME", home.c_str(), 1);
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        return pid;
    }
};

void stop(pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

void BM_ServiceStartToSocketReady(benchmark::State& state) {
    if (!fs::exists(service_binary())) {
        state.SkipWithError("service binary not built beside the benchmark");
        return;
    }
    Bundle bundle;
    long idle_rss = 0;
    for (auto _ : state) {
        ::unlink(bundle.socket().c_str());
        const auto begin = Clock::now();
        pid_t pid = bundle.start();
        int fd = -1;
        // Polls every 200 µs, for at most 10 s, from fork to the first successful connect; that
        // span is the iteration time.
        while ((fd = connect_to(bundle.socket())) < 0) {
            if (Clock::now() - begin > std::chrono::seconds(10)) break;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        const auto ready = Clock::now();
        state.SetIterationTime(std::chrono::duration<double>(ready - begin).count());
        if (fd < 0) {
            state.SkipWithError("service did not become ready");
            stop(pid);
            break;
        }
        ::close(fd);
        // After 100 ms of idling the resident size is read; only the last iteration's value
        // reaches the counter.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        idle_rss = status_kb(pid, "VmRSS:");
        stop(pid);
    }
    state.counters["idle_rss_kB"] = static_cast<double>(idle_rss);
}
// Twenty fixed iterations, each a full start and kill, reported in milliseconds.
BENCHMARK(BM_ServiceStartToSocketReady)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
