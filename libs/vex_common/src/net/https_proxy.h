// HTTPS proxies: TLS to the proxy, then CONNECT inside it. The library TLS
// and the system TLS are tried in the order tls::next_tls_attempt gives.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "net/proxy.h"

namespace proxy {

// One attempt of the HTTPS chain; tls::next_tls_attempt says which comes next.
struct HttpsAttempt {
    std::optional<Socket> connection;
    Endpoint local;
    Endpoint proxy_addr;
    std::string url;
    std::optional<bool> accept_invalid;
    std::optional<bool> first_accept_invalid;
    bool tls_type_cached = false;
};

asio::awaitable<vex::Result<std::unique_ptr<ByteStream>>> connect_https_library_tls(
    const Proxy& proxy, HttpsAttempt attempt, const ProxyTarget& target);
asio::awaitable<vex::Result<std::unique_ptr<ByteStream>>> connect_https_native(
    const Proxy& proxy, std::optional<Socket> connection, Endpoint local,
    Endpoint proxy_addr, const ProxyTarget& target, std::string url, bool accept_invalid);

}  // namespace proxy
