// Plays an HTTP proxy's answer to CONNECT from fuzz input: the head reader
// must end with a result within its length bound, and on success hand on
// exactly the bytes that followed the head.
#include <cstdlib>
#include <string>

#include "net/http_connect.h"
#include "scripted_stream.h"

namespace {

boost::asio::awaitable<int> tunnel(std::unique_ptr<fuzz_support::ScriptedStream> peer) {
    auto proxy = proxy::Proxy::from_url("http://127.0.0.1:3128", 1000);
    if (!proxy) std::abort();
    const proxy::ProxyTarget target = proxy::TargetDomain{"example.test", 443};
    const std::string played(peer->all().begin(), peer->all().end());
    auto stream = co_await proxy::http_tunnel(std::move(peer), *proxy, target);
    if (!stream) {
        (void)stream.error().text();
        (void)stream.error().debug();
        co_return 0;
    }
    // What the tunnel hands on: the leftover, then the rest of the peer.
    std::size_t passed = 0;
    std::uint8_t buf[512];
    for (;;) {
        auto n = co_await (*stream)->read_some(buf);
        if (!n || *n == 0) break;
        passed += *n;
    }
    const auto head_end = played.find("\r\n\r\n");
    if (head_end == std::string::npos || passed != played.size() - head_end - 4) std::abort();
    co_return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    auto peer = std::make_unique<fuzz_support::ScriptedStream>(in, 700);
    return fuzz_support::run(tunnel(std::move(peer)));
}
