
#include "tls_fixtures.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/tls.h"
#include "support/temp_dir.h"

extern char** environ;

namespace tls_test {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

void sh(const std::string& cmd) {
    // Any non-zero status, including a shell that fails to start, throws with the command text.
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("command failed: " + cmd);
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

// Removed with everything in it when the process ends.
const fs::path& base_dir() {
    // As a function-local static, the directory is created on the first call and its destructor
    // removes it at exit.
    static const struct Dir {
        fs::path path;
        Dir() {
            char tmpl[] = "/tmp/nimbrel-tls-XXXXXX";
            // mkdtemp replaces the XXXXXX in tmpl in place, giving a unique directory.
            if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
            path = tmpl;
        }
        ~Dir() {
            std::error_code ec;
            fs::remove_all(path, ec);
        }
    } dir;
    return dir.path;
}

Pki make_pki() {
    Pki k;
    k.dir = base_dir();
    k.ca = k.dir / "ca.pem";
    k.other_ca = k.dir / "other-ca.pem";
    k.server_cert = k.dir / "server.pem";
    k.server_key = k.dir / "server.key";
    k.broken = k.dir / "broken.pem";
    k.system_roots = tls::system_roots_path();
    const std::string d = k.dir.string();
    const std::string q = " >/dev/null 2>&1";
    // P-256 EC keys, written without a passphrase.
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    sh("openssl req -x509" + ec + " -keyout " + d + "/ca.key -out " + d +
       "/ca.pem -subj /CN=nimbrel-test-ca -days 2" + q);
    sh("openssl req -x509" + ec + " -keyout " + d + "/other-ca.key -out " + d +
       "/other-ca.pem -subj /CN=nimbrel-other-ca -days 2" + q);
    write(k.dir / "san.ext", "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\n");
    sh("openssl req" + ec + " -keyout " + d + "/server.key -out " + d + "/server.csr -subj /CN=localhost" + q);
    sh("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
       "/ca.key -CAcreateserial -days 2 -extfile " + d + "/san.ext -out " + d + "/server.pem" + q);
    // A PEM envelope whose body is not valid base64.
    write(k.broken, "-----BEGIN CERTIFICATE-----\nMIIB!!not*base64!!\n-----END CERTIFICATE-----\n");
    // The system store starts out holding only the other CA, so the server certificate does not
    // verify against it until a test changes the store.
    write(tls::system_roots_path(), slurp(k.other_ca));
    tls::reload_system_roots_for_test();
    return k;
}

// The stand-in store's path is read once per process, so it is fixed before
// any test runs; tests change what the file holds.
const bool kSystemRootsSet = [] {
    if (!std::getenv("NIMBREL_SYSTEM_ROOTS"))
        ::setenv("NIMBREL_SYSTEM_ROOTS", (base_dir() / "system-roots.pem").c_str(), 1);
    return true;
}();

}  // namespace

const Pki& pki() {
    // Generated on first use; every later call shares the same files.
    static const Pki k = make_pki();
    return k;
}

void set_system_roots_text(const std::string& pem) {
    write(tls::system_roots_path(), pem);
    // The reload makes the library pick up the new contents of the store file.
    tls::reload_system_roots_for_test();
}
void set_system_roots(const fs::path& pem_file) { set_system_roots_text(slurp(pem_file)); }

fs::path peers_dir() { return fs::path(NIMBREL_SOURCE_DIR) / "tests/vex_common/net/peers"; }

Child::Child(std::vector<std::string> argv, std::string prefix) {
    int fds[2];
    // O_CLOEXEC keeps both pipe ends out of the child; the dup2 gives the child a stdout without
    // that flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    int rc = ::posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    out_ = fds[0];
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);

    // Read until a line with the prefix shows up (at most 20 s).
    std::string buf;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
        pollfd p{out_, POLLIN, 0};
        // An empty 200 ms poll just retries until the 20 s limit.
        if (::poll(&p, 1, 200) <= 0) continue;
        char c;
        // End of file or a read error stops the wait, and the child is killed below.
        if (::read(out_, &c, 1) != 1) break;
        if (c != '\n') {
            buf.push_back(c);
            continue;
        }
        // Only a complete line counts; a line without the prefix is dropped.
        if (buf.starts_with(prefix)) {
            line_ = buf;
            return;
        }
        buf.clear();
    }
    ::kill(pid_, SIGTERM);
    int status;
    ::waitpid(pid_, &status, 0);
    ::close(out_);
    throw std::runtime_error("no line starting with '" + prefix + "' from " + argv[0]);
}

Child::~Child() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status;
        ::waitpid(pid_, &status, 0);
    }
    if (out_ >= 0) ::close(out_);
}

namespace {
unsigned short port_after_colon(const std::string& line) {
    // Parses what follows the last colon. With no colon, rfind gives npos, which +1 wraps to 0, so
    // the whole line is parsed; stoi throws when no digits come first.
    return static_cast<unsigned short>(std::stoi(line.substr(line.rfind(':') + 1)));
}
}  // namespace

SServer::SServer(std::vector<std::string> extra)
    : child_(
          [&] {
              // Port 0 lets openssl choose; the ACCEPT line it prints carries the chosen port.
              std::vector<std::string> argv{"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert",
                                            pki().server_cert.string(), "-key", pki().server_key.string(), "-www"};
              argv.insert(argv.end(), extra.begin(), extra.end());
              return argv;
          }(),
          "ACCEPT") {
    port_ = port_after_colon(child_.first_line());
}

WsServer::WsServer(Options o) {
    // serial and the process id make each server's event log name distinct.
    static int serial = 0;
    log_ = pki().dir / ("ws-events-" + std::to_string(::getpid()) + "-" + std::to_string(++serial));
    std::vector<std::string> argv{"/usr/bin/python3", (peers_dir() / "ws_server.py").string(), "--log",
                                  log_.string()};
    if (o.tls) {
        argv.insert(argv.end(), {"--cert", pki().server_cert.string(), "--key", pki().server_key.string()});
        // --fail-first is passed only together with TLS.
        argv.insert(argv.end(), {"--fail-first", std::to_string(o.fail_first)});
    }
    child_.emplace(argv, "PORT");
    port_ = port_after_colon(child_->first_line());
}

std::vector<std::string> WsServer::events() const {
    std::vector<std::string> out;
    std::istringstream in(slurp(log_));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

int WsServer::count(const std::string& event) const {
    int n = 0;
    for (const auto& e : events())
        if (e == event || e.starts_with(event + " ")) ++n;
    return n;
}

std::string handshake(asio::ssl::context& ctx, const std::string& host, unsigned short port) {
    return run<std::string>([&]() -> asio::awaitable<std::string> {
        auto ex = co_await asio::this_coro::executor;
        asio::ssl::stream<asio::ip::tcp::socket> s(ex, ctx);
        auto [cec] = co_await s.next_layer().async_connect(
            {asio::ip::make_address("127.0.0.1"), port}, asio::as_tuple(asio::use_awaitable));
        if (cec) co_return "connect: " + cec.message();
        if (auto ok = tls::prepare_client(s.native_handle(), host); !ok) co_return ok.error().message;
        auto [hec] = co_await s.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
        co_return hec ? hec.message() : std::string();
    });
}

}  // namespace tls_test
