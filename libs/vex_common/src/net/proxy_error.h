// Errors of the proxy modules: a bad proxy URL or target, an answer to
// CONNECT that is not a tunnel, or a failed connection to the proxy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/error.h"

namespace proxy {

// Failure kinds of the reader of the proxy's answer to CONNECT.
enum class HttpParseKind {
    HeaderName,
    HeaderValue,
    NewLine,
    Status,
    Token,
    TooManyHeaders,
    Version,
};

// Failure kinds of the proxy URL parser.
enum class UrlParseKind {
    EmptyHost,
    IdnaError,
    InvalidPort,
    InvalidIpv4Address,
    InvalidIpv6Address,
    InvalidDomainCharacter,
    RelativeUrlWithoutBase,
};

std::string_view http_parse_text(HttpParseKind kind);
std::string_view url_parse_text(UrlParseKind kind);

struct ProxyConnectError {
    struct IoError { vex::Error error; };
    struct TargetParseError { std::string text; };
    struct HttpParseError { HttpParseKind kind; };
    struct MaximumResponseHeaderLengthExceeded { std::size_t length; };
    struct EndOfFile {};
    struct UrlBadScheme { std::string text; };
    struct UrlParseScheme { UrlParseKind kind; };
    struct NoHttpCode {};
    struct HttpCode200 { std::uint16_t code; };
    struct AddressResolutionFailed { std::string text; };
    struct SystemTlsError { vex::Error error; };

    // The alternatives' order is fixed: the index is the `code` of the
    // error object made by `to_error`.
    using Variant = std::variant<IoError, TargetParseError, HttpParseError,
                                 MaximumResponseHeaderLengthExceeded, EndOfFile, UrlBadScheme,
                                 UrlParseScheme, NoHttpCode, HttpCode200,
                                 AddressResolutionFailed, SystemTlsError>;
    Variant value;

    template <class T>
        requires std::is_constructible_v<Variant, T>
    ProxyConnectError(T v) : value(std::move(v)) {}

    std::string text() const;
    // Variant name with the payload's debug form in parentheses.
    std::string debug() const;
    std::size_t index() const { return value.index(); }
    template <class T>
    const T* get() const { return std::get_if<T>(&value); }

    // The project's error object: `code` is the alternative's index, the
    // message is `text()`; an I/O payload is kept as the cause.
    vex::Error to_error() const;
};

template <class T>
using ProxyResult = std::expected<T, ProxyConnectError>;

}  // namespace proxy
