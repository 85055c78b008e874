// Plays a SOCKS5 proxy's replies from fuzz input against the client
// handshake, with and without credentials; the handshake ends with a result
// and reads no byte past the reply.
#include <cstdlib>

#include "net/socks5.h"
#include "scripted_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    std::optional<proxy::ProxyAuth> auth;
    if (in.ConsumeBool()) auth = proxy::ProxyAuth{"user", "secret"};
    const proxy::ProxyTarget target =
        in.ConsumeBool() ? proxy::ProxyTarget(proxy::TargetDomain{"example.test", 443})
                         : proxy::ProxyTarget(proxy::TargetIp{tcp::Endpoint(boost::asio::ip::make_address("::1"), 80)});
    fuzz_support::ScriptedStream peer(in, 32);
    const std::size_t offered = peer.unread();
    auto done = fuzz_support::run(socks5::handshake(peer, target, auth));
    // The longest answer: method choice, auth status, reply head, a name
    // of 255 bytes with its length and the port.
    if (done && offered - peer.unread() > 2 + 2 + 4 + 1 + 255 + 2) std::abort();
    return 0;
}
