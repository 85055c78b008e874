/*
 * Turns each proxy error alternative into a user message and a debug form, and converts it to the
 * project's error object. Each enum kind maps to a row of a constant table indexed by its value,
 * which gives the name for debug() and the text for text(). Both forms dispatch with std::visit
 * over an Overloaded set that holds one lambda per alternative. to_error builds on text() and the
 * variant index.
 */
#include "net/proxy_error.h"

#include <iterator>

#include <fmt/format.h>

#include "net/proxy_detail.h"

namespace proxy {

using detail::Overloaded;

namespace {

// One row per kind, in the enum's order: the name the debug form shows and
// the text the message shows.
struct KindText {
    std::string_view name;
    std::string_view text;
};

// Row k describes the HttpParseKind whose value is k, so the rows must follow the enum's order.
constexpr KindText kHttpParseKinds[] = {
    {"HeaderName", "invalid header name"},
    {"HeaderValue", "invalid header value"},
    {"NewLine", "invalid new line"},
    {"Status", "invalid response status"},
    {"Token", "invalid token"},
    {"TooManyHeaders", "too many headers"},
    {"Version", "invalid HTTP version"},
};
// The assertion checks the row count against the last enumerator, not the order of the rows.
static_assert(std::size(kHttpParseKinds) == static_cast<std::size_t>(HttpParseKind::Version) + 1);

constexpr KindText kUrlParseKinds[] = {
    {"EmptyHost", "empty host"},
    {"IdnaError", "invalid international domain name"},
    {"InvalidPort", "invalid port number"},
    {"InvalidIpv4Address", "invalid IPv4 address"},
    {"InvalidIpv6Address", "invalid IPv6 address"},
    {"InvalidDomainCharacter", "invalid domain character"},
    {"RelativeUrlWithoutBase", "relative URL without a base"},
};
static_assert(std::size(kUrlParseKinds) == static_cast<std::size_t>(UrlParseKind::RelativeUrlWithoutBase) + 1);

// The cast enum value is the row index: HttpParseKind::Status is 3 and reads the row "Status".
std::string_view http_parse_name(HttpParseKind kind) { return kHttpParseKinds[static_cast<std::size_t>(kind)].name; }
std::string_view url_parse_name(UrlParseKind kind) { return kUrlParseKinds[static_cast<std::size_t>(kind)].name; }

}  // namespace

std::string_view http_parse_text(HttpParseKind kind) { return kHttpParseKinds[static_cast<std::size_t>(kind)].text; }
std::string_view url_parse_text(UrlParseKind kind) { return kUrlParseKinds[static_cast<std::size_t>(kind)].text; }

// std::visit needs a lambda for every alternative, so an alternative added to Variant does not
// compile until it has one here and in debug().
std::string ProxyConnectError::text() const {
    using E = ProxyConnectError;
    return std::visit(
        Overloaded{
            [](const E::IoError& e) { return "IO Error: " + e.error.text(); },
            [](const E::TargetParseError& e) { return "Target parse error: " + e.text; },
            [](const E::HttpParseError& e) {
                return "HTTP parse error: " + std::string(http_parse_text(e.kind));
            },
            [](const E::MaximumResponseHeaderLengthExceeded& e) {
                return fmt::format("The maximum response header length is exceeded: {}",
                                   e.length);
            },
            [](const E::EndOfFile&) { return std::string("The end of file is reached"); },
            [](const E::UrlBadScheme& e) { return "The url is error: " + e.text; },
            [](const E::UrlParseScheme& e) {
                return "The url parse error: " + std::string(url_parse_text(e.kind));
            },
            [](const E::NoHttpCode&) {
                return std::string("No HTTP code was found in the response");
            },
            [](const E::HttpCode200& e) {
                return fmt::format("The HTTP code is not equal 200: {}", e.code);
            },
            [](const E::AddressResolutionFailed& e) {
                return "The proxy address resolution failed: " + e.text;
            },
            [](const E::SystemTlsError& e) { return "System TLS error: " + e.error.text(); },
        },
        value);
}

std::string ProxyConnectError::debug() const {
    using E = ProxyConnectError;
    return std::visit(
        Overloaded{
            [](const E::IoError& e) { return "IoError(" + vex::debug_text(e.error) + ")"; },
            [](const E::TargetParseError& e) {
                // The {:?} spec writes the text quoted and escaped, so embedded quotes or control
                // characters stay visible.
                return fmt::format("TargetParseError({:?})", e.text);
            },
            [](const E::HttpParseError& e) {
                return "HttpParseError(" + std::string(http_parse_name(e.kind)) + ")";
            },
            [](const E::MaximumResponseHeaderLengthExceeded& e) {
                return fmt::format("MaximumResponseHeaderLengthExceeded({})", e.length);
            },
            [](const E::EndOfFile&) { return std::string("EndOfFile"); },
            [](const E::UrlBadScheme& e) { return fmt::format("UrlBadScheme({:?})", e.text); },
            [](const E::UrlParseScheme& e) {
                return "UrlParseScheme(" + std::string(url_parse_name(e.kind)) + ")";
            },
            [](const E::NoHttpCode&) { return std::string("NoHttpCode"); },
            [](const E::HttpCode200& e) { return fmt::format("HttpCode200({})", e.code); },
            [](const E::AddressResolutionFailed& e) {
                return fmt::format("AddressResolutionFailed({:?})", e.text);
            },
            [](const E::SystemTlsError& e) {
                return "SystemTlsError(" + vex::debug_text(e.error) + ")";
            },
        },
        value);
}

// kind comes from the wrapped error for IoError and SystemTlsError and is Other for every other
// alternative; code is the index, so HttpCode200 gives 8 and SystemTlsError gives 10.
vex::Error ProxyConnectError::to_error() const {
    vex::ErrorKind kind = vex::ErrorKind::Other;
    const vex::Error* inner = nullptr;
    // The variant holds one alternative, so at most one of these two lookups sets inner.
    if (auto* io = get<IoError>()) inner = &io->error;
    if (auto* tls = get<SystemTlsError>()) inner = &tls->error;
    if (inner) kind = inner->kind;
    vex::Error e(kind, text());
    e.code = static_cast<int>(index());
    if (inner) {
        // The wrapped error's OS error number is copied onto the new object, and the wrapped error
        // is handed to with_cause.
        e.os_error = inner->os_error;
        e.with_cause(*inner);
    }
    return e;
}

}  // namespace proxy
