#include "ipc/fetch_socks.h"

#include <unistd.h>

#include "config/options.h"
#include "config/proxy_settings.h"
#include "ipc/server.h"

namespace ipc {
namespace {

// The first message only; the connection closes when this returns.
Task<std::optional<SocksWsAnswer>> ask_main_ipc() {
    auto conn = co_await ipc_connect(kFetchSocksTimeoutMs, "");
    if (!conn) co_return std::nullopt;
    // Whoever listens at the main path could set our proxy: accept only the
    // users our own IPC server serves.
    if (!peer_may_configure(conn->socket().native_handle())) co_return std::nullopt;
    // Awaited into a local: g++ 12 destroys a temporary made inside a
    // co_await in a condition twice.
    const Data request(Data::SocksWs{});
    auto sent = co_await conn->send(request);
    if (!sent) co_return std::nullopt;
    auto received = co_await conn->receive_timeout(kFetchSocksTimeoutMs);
    if (!received || !*received) co_return std::nullopt;
    auto* answer = (*received)->get_if<Data::SocksWs>();
    if (!answer || !answer->value) co_return std::nullopt;
    co_return std::move(*answer->value);
}

}  // namespace

bool peer_may_configure(int fd) {
    const auto uid = peer_uid(fd);
    const uid_t euid = ::geteuid();
    return uid && peer_allowed(*uid, euid, euid == 0 ? console_user() : std::nullopt);
}

Task<SocksWsAnswer> fetch_socks_via_ipc() {
    auto answer = co_await ask_main_ipc();
    if (!answer) co_return SocksWsAnswer{config::socks_proxy(), config::option_value("allow-websocket")};
    config::store_socks_proxy(answer->first);
    config::store_option("allow-websocket", answer->second);
    co_return std::move(*answer);
}

}  // namespace ipc
