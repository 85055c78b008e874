
#include "net/websocket.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>

#include "base/fd.h"
#include "base/log.h"
#include "net/bytes_codec.h"
#include "net/read_budget.h"
#include "net/verifier.h"

namespace websocket {

namespace beast = boost::beast;
namespace ws = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using boost::system::error_code;
using asio::ip::tcp;
using tls::TlsType;

using TlsStream = ssl::stream<tcp::socket>;
// The budget sits above TLS: only the answer's own bytes count.
using PlainWs = ws::stream<ReadBudget<tcp::socket>>;
using TlsWs = ws::stream<ReadBudget<TlsStream>>;

// State shared by shared_ptr between WsTransport and the handlers of its pending read and write. A
// receive may return on timeout while its read runs on, and that handler still writes these
// fields.
struct Connection {
    explicit Connection(const asio::any_io_executor& ex)
        : read_notify(ex), write_notify(ex) {}

    TlsType tls_type = TlsType::Plain;
    // Owns the context the TLS stream was built from; it stays empty for plain connections.
    std::shared_ptr<ssl::context> context;
    // Holds monostate until connect_inner emplaces a stream. close() checks index() for that case,
    // but lowest() uses std::get and needs a stream to be present.
    std::variant<std::monostate, PlainWs, TlsWs> ws;

    // The read in flight outlives a receive that ran out of time.
    beast::flat_buffer read_buffer;
    // True while an async_read is outstanding, so a receive that follows a timed-out one waits on
    // the same read instead of starting a second.
    bool reading = false;
    // Set by the read handler; the waiting loop ends only when it is true.
    bool read_done = false;
    error_code read_ec;
    // Whether the completed message was text; text skips the cipher in receive_until.
    bool read_text = false;
    // Its expiry alone means the deadline passed. The read handler cancels it to wake the waiter
    // early, and the wait then returns an error code.
    asio::steady_timer read_notify;
    // Set once the stream reported its end or an error: nothing more arrives.
    bool finished = false;
    // Set when this side closed the connection (a send ran out of time).
    bool closed_here = false;

    // Keeps the message alive until async_write completes, because asio::buffer only refers to it.
    Bytes write_bytes;
    bool write_done = false;
    error_code write_ec;
    // Used like read_notify: the write handler cancels it, and an expiry with write_done still
    // false is a send timeout.
    asio::steady_timer write_notify;

    // The TCP socket under the read budget and, for TLS, under the SSL stream too.
    tcp::socket& lowest() {
        if (auto* p = std::get_if<PlainWs>(&ws)) return beast::get_lowest_layer(*p);
        return beast::get_lowest_layer(std::get<TlsWs>(ws));
    }

    // Closing the socket makes pending operations finish with an error, and their handlers then
    // set the done flags. Cancelling both timers wakes any waiting coroutine so it rechecks its
    // flag.
    void close() {
        error_code ignored;
        if (ws.index() != 0) lowest().close(ignored);
        read_notify.cancel();
        write_notify.cancel();
    }
};

namespace {

// A timer that runs `fire` once when it expires first; disarmed when dropped.
class Watchdog {
public:
    // State is shared with the wait handler, so the handler may run after the Watchdog is gone.
    // std::exchange moves fire out so it runs once. A cleared fire, or any error code such as a
    // cancel, makes the handler do nothing.
    Watchdog(const asio::any_io_executor& ex, std::chrono::milliseconds limit, std::function<void()> fire)
        : state_(std::make_shared<State>(ex)) {
        state_->fire = std::move(fire);
        state_->timer.expires_after(limit);
        state_->timer.async_wait([s = state_](const error_code& ec) {
            if (ec || !s->fire) return;
            s->fired = true;
            std::exchange(s->fire, nullptr)();
        });
    }
    // Disarming in the destructor means leaving the scope of the guarded work stops the timer from
    // firing later.
    ~Watchdog() { disarm(); }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    void disarm() {
        // Clearing fire before cancelling covers a handler that already expired and was queued
        // with a success code, which cancel can no longer change.
        state_->fire = nullptr;
        state_->timer.cancel();
    }
    // Only meaningful after the guarded work is done; connect_inner reads it before the Watchdog
    // is destroyed.
    bool fired() const { return state_->fired; }

private:
    struct State {
        explicit State(const asio::any_io_executor& ex) : timer(ex) {}
        asio::steady_timer timer;
        std::function<void()> fire;
        bool fired = false;
    };
    std::shared_ptr<State> state_;
};

// An error of the websocket client, with the debug form the fallback logs use.
struct ClientError {
    vex::Error error;
    std::string debug;
};

// Keeps the error kind derived from the code but takes the message from ec.message(). The debug
// text is a struct-like dump with category name, value and message, for the fallback logs.
ClientError client_error(const error_code& ec) {
    vex::Error e = vex::Error::from_error_code(ec);
    e.message = ec.message();
    std::string debug = fmt::format("Error {{ category: \"{}\", value: {}, message: \"{}\" }}",
                                    ec.category().name(), ec.value(), ec.message());
    return {std::move(e), std::move(debug)};
}

// The parts of a websocket URL a handshake needs.
struct Request {
    bool secure = false;
    std::string host;         // to resolve and to name in TLS: no brackets
    std::string port;
    std::string host_header;  // the authority less user information
    std::string target;       // path and query
};

vex::Result<Request> make_request(std::string_view url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed)
        return vex::fail(vex::ErrorKind::Other, "URL error: " + parsed.error().message());
    const boost::urls::url_view& u = *parsed;
    Request r;
    switch (u.scheme_id()) {
        case boost::urls::scheme::ws: r.secure = false; break;
        case boost::urls::scheme::wss: r.secure = true; break;
        default: return vex::fail(vex::ErrorKind::Other, "URL error: URL scheme not supported");
    }
    if (!u.has_authority() || u.encoded_host().empty())
        return vex::fail(vex::ErrorKind::Other, "URL error: No host name in the URL");
    // The host is taken from the parsed IPv6 address so it has no brackets, as resolving and TLS
    // naming need.
    if (u.host_type() == boost::urls::host_type::ipv6)
        r.host = u.host_ipv6_address().to_string();
    else
        r.host = u.host();
    r.port = u.has_port() ? std::string(u.port()) : (r.secure ? "443" : "80");
    r.host_header = u.encoded_host_and_port();
    r.target = u.encoded_target();
    if (r.target.empty() || r.target.front() != '/') r.target.insert(0, "/");
    return r;
}

// Exactly the standard client request: Host, Connection, Upgrade,
// Sec-WebSocket-Version and the key, nothing added.
void set_standard_request(ws::request_type& req, const std::string& host_header) {
    // Runs as the handshake decorator after Beast has filled the request. The generated key is
    // read first and put back, and every other field Beast set is erased.
    std::string key(req[beast::http::field::sec_websocket_key]);
    for (auto it = req.begin(); it != req.end();) it = req.erase(it);
    req.insert(beast::http::field::host, host_header);
    req.insert(beast::http::field::connection, "Upgrade");
    req.insert(beast::http::field::upgrade, "websocket");
    req.insert(beast::http::field::sec_websocket_version, "13");
    req.insert(beast::http::field::sec_websocket_key, key);
}

// Opens the TCP connection, the TLS session and the websocket on `conn`. An
// error is the websocket client's; the caller tells time-outs apart.
asio::awaitable<error_code> open(Connection& conn, const Request& req, tcp::resolver& resolver) {
    auto [rec, results] = co_await resolver.async_resolve(req.host, req.port,
                                                          asio::as_tuple(asio::use_awaitable));
    if (rec) co_return rec;
    // An empty answer is turned into host_not_found so the caller always gets an error code.
    if (results.empty()) co_return error_code(asio::error::host_not_found);

    tcp::socket& sock = conn.lowest();
    // Each resolved endpoint is tried in order; ec keeps the last failure, which open returns if
    // none connects.
    error_code ec = asio::error::host_not_found;
    for (const auto& entry : results) {
        const auto ep = entry.endpoint();
        error_code ignored;
        // Drops the socket of the previous failed endpoint, since assign needs a closed socket.
        sock.close(ignored);
        // The descriptor is created with SOCK_CLOEXEC, so it is close-on-exec from the moment it
        // exists rather than after a later call.
        vex::UniqueFd fd(::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
        if (!fd) {
            ec = error_code(errno, boost::system::system_category());
            continue;
        }
        sock.assign(ep.protocol(), fd.get(), ec);
        if (ec) continue;
        // After a successful assign the socket owns the descriptor, so UniqueFd must not close it.
        fd.release();  // the socket owns it now
        std::tie(ec) = co_await sock.async_connect(ep, asio::as_tuple(asio::use_awaitable));
        if (!ec) break;
        // operation_aborted comes from the Watchdog closing the socket, so the remaining endpoints
        // are skipped and the time-out is reported.
        if (ec == asio::error::operation_aborted) co_return ec;
    }
    if (ec) co_return ec;

    if (auto* tws = std::get_if<TlsWs>(&conn.ws)) {
        TlsStream& tls_stream = tws->next_layer().next_layer();
        // Must run before the handshake to set the server's name. Its failure is reported as
        // invalid_argument, so it enters the same fallback chain as other errors.
        auto prepared = tls::prepare_client(tls_stream.native_handle(), req.host);
        if (!prepared) co_return error_code(asio::error::invalid_argument);
        std::tie(ec) = co_await tls_stream.async_handshake(ssl::stream_base::client,
                                                           asio::as_tuple(asio::use_awaitable));
        if (ec) co_return ec;
    }

    auto handshake = [&](auto& stream) -> asio::awaitable<error_code> {
        stream.set_option(ws::stream_base::decorator(
            [host = req.host_header](ws::request_type& r) { set_standard_request(r, host); }));
        // The read budget caps the upgrade answer at kMaxUpgradeAnswer (16 KiB); a longer answer
        // fails this handshake.
        stream.next_layer().limit(kMaxUpgradeAnswer);
        auto [hec] = co_await stream.async_handshake(req.host_header, req.target,
                                                     asio::as_tuple(asio::use_awaitable));
        // Messages are bounded by the stream's own message limit from here on.
        if (!hec) stream.next_layer().lift();
        co_return hec;
    };
    if (auto* p = std::get_if<PlainWs>(&conn.ws)) co_return co_await handshake(*p);
    co_return co_await handshake(std::get<TlsWs>(conn.ws));
}

// Joins the message chain. For example, an error "a" with causes "b" and then "c" gives "a: b: c".
std::string full_form(const vex::Error& e) {
    std::string text = e.message;
    for (auto c = e.cause; c; c = c->cause) text += ": " + c->message;
    return text;
}

}  // namespace

// Makes one attempt with the given TLS kind and certificate flag, each attempt under its own
// Watchdog of timeout_ms. On failure, tls::next_tls_attempt decides from the failed attempt and
// first_accept_invalid whether another attempt follows, and this function calls itself with it.
// first_accept_invalid is passed unchanged down the chain.
asio::awaitable<vex::Result<std::shared_ptr<Connection>>> connect_inner(
    const std::string& url, std::uint64_t timeout_ms, TlsType tls_type,
    std::optional<bool> accept_invalid, std::optional<bool> first_accept_invalid,
    bool tls_type_cached) {
    auto request = make_request(url);
    if (!request) co_return std::unexpected(std::move(request.error()));

    auto ex = co_await asio::this_coro::executor;
    auto conn = std::make_shared<Connection>(ex);
    conn->tls_type = tls_type;
    const bool insecure = accept_invalid.value_or(false);
    if (request->secure && tls_type != TlsType::Plain) {
        // Starts as an error only to give the Result a value before a branch assigns it.
        vex::Result<ssl::context> context = std::unexpected(vex::Error());
        if (tls_type == TlsType::SystemTls) {
            context = tls::system_context(insecure);
            if (!context) co_return std::unexpected(std::move(context.error()));
        } else {
            // If the library context cannot be built, the system context with verification on is
            // used for this same attempt, and this does not count as a failed attempt.
            context = verifier::client_config(insecure);
            if (!context) {
                vlog::warn(kLogTarget, "Failed to get client config: {}, fallback to default connector",
                           full_form(context.error()));
                context = tls::system_context(false);
                if (!context) co_return std::unexpected(std::move(context.error()));
            }
        }
        conn->context = std::make_shared<ssl::context>(std::move(*context));
        conn->ws.emplace<TlsWs>(ex, *conn->context);
    } else {
        conn->ws.emplace<PlainWs>(ex);
    }

    tcp::resolver resolver(ex);
    error_code ec;
    bool timed_out = false;
    {
        // On expiry it cancels the resolve and closes the socket, so whichever await open is in
        // ends with an error. conn is captured by value, and resolver lives past the watchdog's
        // scope.
        Watchdog watchdog(ex, std::chrono::milliseconds(timeout_ms), [&resolver, conn] {
            resolver.cancel();
            conn->close();
        });
        ec = co_await open(*conn, *request, resolver);
        // Read inside the block because the destructor disarms the timer. A time-out ends the
        // chain with no further fallback.
        timed_out = watchdog.fired();
    }
    if (timed_out) co_return std::unexpected(vex::Error::timeout());
    if (!ec) {
        // Records what worked for this URL, so the next connect starts with it.
        tls::remember_tls_type(url, tls_type, insecure);
        co_return conn;
    }

    ClientError err = client_error(ec);
    auto next = [&](TlsType type, std::optional<bool> accept, bool cached) {
        return connect_inner(url, timeout_ms, type, accept, first_accept_invalid, cached);
    };
    const tls::TlsAttempt failed{tls_type, accept_invalid, tls_type_cached};
    if (auto step = tls::next_tls_attempt(failed, first_accept_invalid, true)) {
        // The same type means only the certificate flag changes in the next attempt.
        if (step->type == tls_type)
            vlog::warn(kLogTarget, "WebSocket connection with {} failed, try accept invalid certs: {}, {}",
                       tls::label(tls_type), url, err.debug);
        else
            vlog::warn(kLogTarget, "WebSocket connection with {} failed, try {}: {}, {}", tls::label(tls_type),
                       tls::label(step->type), url, err.debug);
        co_return co_await next(step->type, step->accept_invalid, step->type_cached);
    }
    vlog::error(kLogTarget, "WebSocket connection failed with tls_type {}: {}, {}", tls::type_name(tls_type),
                url, err.debug);
    co_return std::unexpected(std::move(err.error));
}

// Starts from the cached TLS kind for the URL, or LibraryTls when none is cached. The cached
// certificate flag serves both as this attempt's flag and as first_accept_invalid.
asio::awaitable<vex::Result<WsTransport>> connect(std::string url, std::uint64_t timeout_ms) {
    auto cached = tls::cached_tls_type(url);
    const TlsType type = cached.value_or(TlsType::LibraryTls);
    const bool from_cache = cached.has_value();
    const std::optional<bool> accept_invalid = tls::cached_insecure_fallback(url);

    auto conn = co_await connect_inner(url, timeout_ms, type, accept_invalid, accept_invalid, from_cache);
    if (!conn) co_return std::unexpected(std::move(conn.error()));

    error_code ec;
    // A failure here ends the connect, and the open connection is closed before returning.
    Endpoint local = (*conn)->lowest().local_endpoint(ec);
    if (ec) {
        (*conn)->close();
        co_return std::unexpected(vex::Error::from_error_code(ec));
    }
    co_return WsTransport(std::move(*conn), local, timeout_ms);
}

// ---------------------------------------------------------------------------
// WsTransport

WsTransport::WsTransport(std::shared_ptr<Connection> conn, Endpoint local_addr, std::uint64_t timeout)
    : send_timeout(timeout), conn_(std::move(conn)), local_addr_(local_addr) {}

WsTransport::WsTransport(WsTransport&&) noexcept = default;

// Closes this object's own connection first, so its pending operations end instead of being left
// without an owner.
WsTransport& WsTransport::operator=(WsTransport&& other) noexcept {
    if (this != &other) {
        if (conn_) conn_->close();
        cipher = std::move(other.cipher);
        send_timeout = other.send_timeout;
        conn_ = std::move(other.conn_);
        local_addr_ = other.local_addr_;
    }
    return *this;
}

WsTransport::~WsTransport() {
    if (conn_) conn_->close();
}

tls::TlsType WsTransport::tls_type() const { return conn_->tls_type; }

void WsTransport::set_max_payload(std::uint64_t max) {
    // Clamps to SIZE_MAX, which matters only where size_t is narrower than 64 bits.
    const auto limit = static_cast<std::size_t>(std::min<std::uint64_t>(max, SIZE_MAX));
    std::visit(
        [&](auto& s) {
            if constexpr (!std::is_same_v<std::decay_t<decltype(s)>, std::monostate>) s.read_message_max(limit);
        },
        conn_->ws);
}

asio::awaitable<vex::Status> WsTransport::send(Bytes payload) {
    // Sealing happens before send_raw, so a timeout or error concerns the sealed bytes.
    if (cipher) payload = cipher->seal(payload);
    co_return co_await send_raw(std::move(payload));
}

asio::awaitable<vex::Status> WsTransport::send_raw(Bytes bytes) {
    // The local copy keeps the Connection alive across the awaits even if the transport is moved
    // or destroyed meanwhile.
    auto conn = conn_;
    // After a send timeout closed the stream, later sends fail at once with not_connected.
    if (conn->closed_here)
        co_return std::unexpected(client_error(asio::error::not_connected).error);
    conn->write_bytes = std::move(bytes);
    conn->write_done = false;
    auto on_done = [conn](const error_code& ec, std::size_t) {
        conn->write_done = true;
        conn->write_ec = ec;
        conn->write_notify.cancel();
    };
    std::visit(
        [&](auto& s) {
            if constexpr (!std::is_same_v<std::decay_t<decltype(s)>, std::monostate>) {
                // Every message sent is binary; receive treats text messages differently.
                s.binary(true);
                s.async_write(asio::buffer(conn->write_bytes), on_done);
            }
        },
        conn->ws);

    bool timed_out = false;
    if (send_timeout > 0)
        conn->write_notify.expires_after(std::chrono::milliseconds(send_timeout));
    else
        conn->write_notify.expires_at(asio::steady_timer::time_point::max());
    // A cancel from on_done or close() wakes the wait with an error and the loop rechecks
    // write_done. Only a clean expiry with the write still pending counts as a timeout.
    while (!conn->write_done) {
        auto [ec] = co_await conn->write_notify.async_wait(asio::as_tuple(asio::use_awaitable));
        if (!ec && !conn->write_done) {
            // Part of the message may be out already: the connection cannot
            // carry another one. Closing it ends the write.
            timed_out = true;
            conn->closed_here = true;
            conn->close();
            // Re-armed to the far future so the loop keeps waiting for the aborted write's
            // handler. write_bytes must outlive that handler before it is cleared.
            conn->write_notify.expires_at(asio::steady_timer::time_point::max());
        }
    }
    conn->write_bytes.clear();
    if (timed_out) co_return std::unexpected(vex::Error::timeout());
    if (conn->write_ec) co_return std::unexpected(client_error(conn->write_ec).error);
    co_return vex::Status{};
}

asio::awaitable<vex::Result<std::optional<Bytes>>> WsTransport::receive() {
    co_return co_await receive_until(std::nullopt);
}

asio::awaitable<vex::Result<std::optional<Bytes>>> WsTransport::receive_for(std::chrono::milliseconds limit) {
    co_return co_await receive_until(std::chrono::steady_clock::now() + limit);
}

asio::awaitable<vex::Result<std::optional<Bytes>>> WsTransport::receive_until(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
    auto conn = conn_;
    // Once the stream has finished or was closed here, every later call returns nullopt without
    // reading.
    if (conn->finished || conn->closed_here) co_return std::nullopt;

    // A read left in flight by an earlier timeout is reused, and its message still lands in
    // read_buffer.
    if (!conn->reading) {
        conn->reading = true;
        conn->read_done = false;
        auto on_done = [conn](const error_code& ec, std::size_t) {
            conn->read_done = true;
            conn->read_ec = ec;
            if (!ec) {
                // got_text is read in the handler, right when the message completes.
                if (auto* p = std::get_if<PlainWs>(&conn->ws)) conn->read_text = p->got_text();
                if (auto* p = std::get_if<TlsWs>(&conn->ws)) conn->read_text = p->got_text();
            }
            conn->read_notify.cancel();
        };
        // Pings are answered and pongs passed over inside the read; a close
        // message ends it with `closed`.
        std::visit(
            [&](auto& s) {
                if constexpr (!std::is_same_v<std::decay_t<decltype(s)>, std::monostate>)
                    s.async_read(conn->read_buffer, on_done);
            },
            conn->ws);
    }

    // With no deadline the timer is set to the far future, so only the handler's cancel ends the
    // wait.
    conn->read_notify.expires_at(deadline.value_or(asio::steady_timer::time_point::max()));
    while (!conn->read_done) {
        auto [ec] = co_await conn->read_notify.async_wait(asio::as_tuple(asio::use_awaitable));
        // On timeout, reading stays true and the read keeps running, so the next call waits on it
        // again.
        if (!ec && !conn->read_done) co_return std::unexpected(vex::Error::timeout());
    }

    conn->reading = false;
    const error_code ec = conn->read_ec;
    if (ec) {
        // Any error ends the stream: read_buffer is dropped and later calls return nullopt.
        conn->finished = true;
        conn->read_buffer.clear();
        // These codes count as the end of the stream, not as failures: a close message, EOF, TLS
        // truncation, and the abort or bad descriptor left by close().
        if (conn->closed_here || ec == ws::error::closed || ec == asio::error::eof ||
            ec == ssl::error::stream_truncated || ec == asio::error::operation_aborted ||
            ec == asio::error::bad_descriptor)
            co_return std::nullopt;
        // The same refusal as a framed stream's; the caller reports it.
        if (ec == ws::error::message_too_big) co_return std::unexpected(bytes_codec::too_big_packet());
        vlog::error(kLogTarget, "{}", ec.message());
        co_return std::unexpected(vex::Error(vex::ErrorKind::Other, "WebSocket protocol error: " + ec.message()));
    }

    // The message is copied out so read_buffer can be cleared for the next read.
    auto data = conn->read_buffer.cdata();
    Bytes payload(static_cast<const std::uint8_t*>(data.data()),
                  static_cast<const std::uint8_t*>(data.data()) + data.size());
    conn->read_buffer.clear();
    // Text messages skip the cipher. A failed open is returned as the receive's error.
    if (!conn->read_text && cipher) {
        if (auto opened = cipher->open(payload); !opened) co_return std::unexpected(std::move(opened.error()));
    }
    co_return std::optional<Bytes>(std::move(payload));
}

}  // namespace websocket
