#include "net/proxy.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include <boost/asio/ssl.hpp>
#include <fmt/format.h>
#include <idn2.h>
#include <sodium.h>

#include "base/log.h"
#include "base/utf8.h"
#include "net/socks5.h"
#include "net/tls.h"
#include "net/verifier.h"

namespace proxy {

namespace ssl = asio::ssl;

// ---------------------------------------------------------------------------
// Errors

namespace {

// One row per kind, in the enum's order: the name the debug form shows and
// the text the message shows.
struct KindText {
    std::string_view name;
    std::string_view text;
};

constexpr KindText kHttpParseKinds[] = {
    {"HeaderName", "invalid header name"},
    {"HeaderValue", "invalid header value"},
    {"NewLine", "invalid new line"},
    {"Status", "invalid response status"},
    {"Token", "invalid token"},
    {"TooManyHeaders", "too many headers"},
    {"Version", "invalid HTTP version"},
};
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

std::string_view http_parse_name(HttpParseKind kind) { return kHttpParseKinds[static_cast<std::size_t>(kind)].name; }
std::string_view url_parse_name(UrlParseKind kind) { return kUrlParseKinds[static_cast<std::size_t>(kind)].name; }

}  // namespace

std::string_view http_parse_text(HttpParseKind kind) { return kHttpParseKinds[static_cast<std::size_t>(kind)].text; }
std::string_view url_parse_text(UrlParseKind kind) { return kUrlParseKinds[static_cast<std::size_t>(kind)].text; }

namespace {
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;
}  // namespace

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

vex::Error ProxyConnectError::to_error() const {
    vex::ErrorKind kind = vex::ErrorKind::Other;
    const vex::Error* inner = nullptr;
    if (auto* io = get<IoError>()) inner = &io->error;
    if (auto* tls = get<SystemTlsError>()) inner = &tls->error;
    if (inner) kind = inner->kind;
    vex::Error e(kind, text());
    e.code = static_cast<int>(index());
    if (inner) {
        e.os_error = inner->os_error;
        e.with_cause(*inner);
    }
    return e;
}

// ---------------------------------------------------------------------------
// URL parsing: the part of the WHATWG URL Standard that proxy URLs reach.

namespace {

using Fail = std::unexpected<ProxyConnectError>;

Fail url_fail(UrlParseKind kind) { return Fail(ProxyConnectError::UrlParseScheme{kind}); }

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    return lower(c) - 'a' + 10;
}

bool is_special(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
           scheme == "ftp" || scheme == "file";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

enum class EncodeSet { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

bool in_set(unsigned char c, EncodeSet set) {
    if (c < 0x20 || c > 0x7E) return true;
    if (set == EncodeSet::C0) return false;
    auto any = [c](std::string_view chars) { return chars.find(static_cast<char>(c)) != std::string_view::npos; };
    if (set == EncodeSet::Fragment) return any(" \"<>`");
    if (any(" \"#<>")) return true;
    if (set == EncodeSet::Query) return false;
    if (set == EncodeSet::SpecialQuery) return c == '\'';
    if (any("?^`{}")) return true;
    if (set == EncodeSet::Path) return false;
    return any("/:;=@[\\]|");
}

void percent_encode(std::string& out, std::string_view in, EncodeSet set) {
    for (unsigned char c : in) {
        if (in_set(c, set))
            out += fmt::format("%{:02X}", c);
        else
            out += static_cast<char>(c);
    }
}

std::string percent_decode(std::string_view in) {
    std::string out;
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
            out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
            i += 2;
        } else {
            out += in[i];
        }
    }
    return out;
}

bool forbidden_host_cp(unsigned char c) {
    return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' ||
           c == ':' || c == '<' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' ||
           c == ']' || c == '^' || c == '|';
}
bool forbidden_domain_cp(unsigned char c) {
    return forbidden_host_cp(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// IPv6 text (without brackets) to eight pieces.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
    std::array<std::uint16_t, 8> a{};
    std::size_t piece = 0, i = 0;
    std::optional<std::size_t> compress;
    auto at = [&](std::size_t k) -> char { return k < in.size() ? in[k] : '\0'; };
    if (at(0) == ':') {
        if (at(1) != ':') return std::nullopt;
        i = 2;
        compress = ++piece;
    }
    while (i < in.size()) {
        if (piece == 8) return std::nullopt;
        if (at(i) == ':') {
            if (compress) return std::nullopt;
            ++i;
            compress = ++piece;
            continue;
        }
        unsigned value = 0, length = 0;
        while (length < 4 && i < in.size() && is_hex(at(i))) {
            value = value * 16 + hex_value(at(i));
            ++i;
            ++length;
        }
        if (at(i) == '.') {
            if (length == 0) return std::nullopt;
            i -= length;
            if (piece > 6) return std::nullopt;
            unsigned numbers_seen = 0;
            while (i < in.size()) {
                std::optional<unsigned> v4;
                if (numbers_seen > 0) {
                    if (at(i) == '.' && numbers_seen < 4)
                        ++i;
                    else
                        return std::nullopt;
                }
                if (!is_digit(at(i))) return std::nullopt;
                while (is_digit(at(i))) {
                    unsigned n = at(i) - '0';
                    if (!v4)
                        v4 = n;
                    else if (*v4 == 0)
                        return std::nullopt;
                    else
                        v4 = *v4 * 10 + n;
                    if (*v4 > 255) return std::nullopt;
                    ++i;
                }
                a[piece] = static_cast<std::uint16_t>(a[piece] * 0x100 + *v4);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return std::nullopt;
            break;
        } else if (at(i) == ':') {
            ++i;
            if (i >= in.size()) return std::nullopt;
        } else if (i < in.size()) {
            return std::nullopt;
        }
        a[piece++] = static_cast<std::uint16_t>(value);
    }
    if (compress) {
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(a[piece], a[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    return a;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& a) {
    // The first longest run of two or more zero pieces is compressed.
    int best = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        if (a[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && a[j] == 0) ++j;
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    std::string out;
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        if (ignore0 && a[i] == 0) continue;
        ignore0 = false;
        if (i == best) {
            out += (i == 0) ? "::" : ":";
            ignore0 = true;
            continue;
        }
        out += fmt::format("{:x}", a[i]);
        if (i != 7) out += ':';
    }
    return out;
}

// One part of a WHATWG IPv4 address: decimal, 0x hex or 0 octal.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
    int radix = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        radix = 16;
    } else if (s.size() >= 2 && s[0] == '0') {
        s.remove_prefix(1);
        radix = 8;
    }
    if (s.empty()) return 0;
    std::uint64_t v = 0;
    for (char c : s) {
        int d;
        if (radix == 16 && is_hex(c))
            d = hex_value(c);
        else if (is_digit(c) && c - '0' < radix)
            d = c - '0';
        else
            return std::nullopt;
        v = v * radix + d;
        if (v > 0xFFFFFFFFull * 256) return v;  // big enough to fail the range check
    }
    return v;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        auto pos = s.find(sep, start);
        parts.push_back(s.substr(start, pos == std::string_view::npos ? pos : pos - start));
        if (pos == std::string_view::npos) break;
        start = pos + 1;
    }
    return parts;
}

bool ends_in_number(std::string_view domain) {
    auto parts = split(domain, '.');
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
    if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X'))
        return std::all_of(last.begin() + 2, last.end(), is_hex);
    return false;
}

std::optional<std::uint32_t> parse_ipv4(std::string_view in) {
    auto parts = split(in, '.');
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto p : parts) {
        auto n = ipv4_number(p);
        if (!n || p.empty()) return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::nullopt;
    std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return std::nullopt;
    std::uint64_t v = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) v += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(v);
}

ProxyResult<std::string> domain_to_ascii(const std::string& domain) {
    bool ascii = std::all_of(domain.begin(), domain.end(),
                             [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    bool has_xn = false;
    for (auto label : split(domain, '.'))
        if (label.size() >= 4 && lower(label[0]) == 'x' && lower(label[1]) == 'n' &&
            label[2] == '-' && label[3] == '-')
            has_xn = true;
    if (ascii && !has_xn) {
        std::string out = domain;
        std::transform(out.begin(), out.end(), out.begin(), lower);
        return out;
    }
    char* out = nullptr;
    int rc = idn2_to_ascii_8z(domain.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    if (rc != IDN2_OK) return url_fail(UrlParseKind::IdnaError);
    std::string result(out);
    idn2_free(out);
    std::transform(result.begin(), result.end(), result.begin(), lower);
    return result;
}

ProxyResult<std::string> parse_host(std::string_view in, bool special) {
    if (!in.empty() && in.front() == '[') {
        if (in.back() != ']') return url_fail(UrlParseKind::InvalidIpv6Address);
        auto a = parse_ipv6(in.substr(1, in.size() - 2));
        if (!a) return url_fail(UrlParseKind::InvalidIpv6Address);
        return "[" + serialize_ipv6(*a) + "]";
    }
    if (!special) {
        for (unsigned char c : in)
            if (forbidden_host_cp(c)) return url_fail(UrlParseKind::InvalidDomainCharacter);
        std::string out;
        percent_encode(out, in, EncodeSet::C0);
        return out;
    }
    auto ascii = domain_to_ascii(percent_decode(in));
    if (!ascii) return std::unexpected(ascii.error());
    if (ascii->empty()) return url_fail(UrlParseKind::EmptyHost);
    for (unsigned char c : *ascii)
        if (forbidden_domain_cp(c)) return url_fail(UrlParseKind::InvalidDomainCharacter);
    if (ends_in_number(*ascii)) {
        auto v4 = parse_ipv4(*ascii);
        if (!v4) return url_fail(UrlParseKind::InvalidIpv4Address);
        return fmt::format("{}.{}.{}.{}", *v4 >> 24, (*v4 >> 16) & 255, (*v4 >> 8) & 255,
                           *v4 & 255);
    }
    return *ascii;
}

bool is_single_dot(std::string_view s) {
    return s == "." || s == "%2e" || s == "%2E";
}
bool is_double_dot(std::string_view s) {
    std::string l(s);
    std::transform(l.begin(), l.end(), l.begin(), lower);
    return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Path segments after the authority (or after the scheme for a path that
// begins with "/").
std::string serialize_path(std::string_view in, bool special) {
    std::vector<std::string> segments;
    std::size_t i = 0;
    if (!in.empty() && (in[0] == '/' || (special && in[0] == '\\'))) i = 1;
    while (true) {
        std::size_t j = i;
        while (j < in.size() && !(in[j] == '/' || (special && in[j] == '\\'))) ++j;
        std::string_view seg = in.substr(i, j - i);
        bool last = j >= in.size();
        if (is_double_dot(seg)) {
            if (!segments.empty()) segments.pop_back();
            if (last) segments.emplace_back();
        } else if (is_single_dot(seg)) {
            if (last) segments.emplace_back();
        } else {
            std::string enc;
            percent_encode(enc, seg, EncodeSet::Path);
            segments.push_back(std::move(enc));
        }
        if (last) break;
        i = j + 1;
    }
    std::string out;
    for (auto& s : segments) out += "/" + s;
    return out;
}

}  // namespace

std::string ParsedUrl::href() const {
    std::string out = scheme + ":";
    if (host) {
        out += "//";
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty()) out += ":" + password;
            out += "@";
        }
        out += *host;
        if (port) out += fmt::format(":{}", *port);
    } else if (path.size() >= 2 && path[0] == '/' && path[1] == '/') {
        out += "/.";
    }
    out += path;
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

ProxyResult<ParsedUrl> parse_url(std::string_view text) {
    // Leading and trailing C0 controls and spaces go, tabs and newlines
    // anywhere go.
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
    std::string input;
    for (char c : text)
        if (c != '\t' && c != '\n' && c != '\r') input += c;
    std::string_view in = input;

    ParsedUrl url;
    if (in.empty() || !is_alpha(in[0])) return url_fail(UrlParseKind::RelativeUrlWithoutBase);
    std::size_t i = 0;
    while (i < in.size() && (is_alpha(in[i]) || is_digit(in[i]) || in[i] == '+' ||
                             in[i] == '-' || in[i] == '.'))
        ++i;
    if (i >= in.size() || in[i] != ':') return url_fail(UrlParseKind::RelativeUrlWithoutBase);
    for (char c : in.substr(0, i)) url.scheme += lower(c);
    std::string_view rest = in.substr(i + 1);
    const bool special = is_special(url.scheme);

    // Fragment and query come off the end first.
    if (auto h = rest.find('#'); h != std::string_view::npos) {
        std::string f;
        percent_encode(f, rest.substr(h + 1), EncodeSet::Fragment);
        url.fragment = f;
        rest = rest.substr(0, h);
    }
    std::optional<std::string_view> raw_query;
    if (auto q = rest.find('?'); q != std::string_view::npos) {
        raw_query = rest.substr(q + 1);
        rest = rest.substr(0, q);
    }
    auto is_slash = [special](char c) { return c == '/' || (special && c == '\\'); };

    bool has_authority = false;
    if (special && url.scheme != "file") {
        while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
        has_authority = true;
    } else if (url.scheme == "file" && rest.size() >= 2 && is_slash(rest[0]) &&
               is_slash(rest[1])) {
        rest.remove_prefix(2);
        has_authority = true;
    } else if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
        rest.remove_prefix(2);
        has_authority = true;
    }

    if (has_authority) {
        std::size_t end = 0;
        while (end < rest.size() && !is_slash(rest[end])) ++end;
        std::string_view authority = rest.substr(0, end);
        rest = rest.substr(end);
        if (auto at = authority.rfind('@'); at != std::string_view::npos) {
            std::string_view userinfo = authority.substr(0, at);
            authority = authority.substr(at + 1);
            auto colon = userinfo.find(':');
            percent_encode(url.username, userinfo.substr(0, colon), EncodeSet::Userinfo);
            if (colon != std::string_view::npos)
                percent_encode(url.password, userinfo.substr(colon + 1), EncodeSet::Userinfo);
        }
        // The port separator is the first ':' outside brackets.
        std::size_t colon = std::string_view::npos;
        bool in_brackets = false;
        for (std::size_t k = 0; k < authority.size(); ++k) {
            if (authority[k] == '[') in_brackets = true;
            if (authority[k] == ']') in_brackets = false;
            if (authority[k] == ':' && !in_brackets) {
                colon = k;
                break;
            }
        }
        std::string_view host_text = authority.substr(0, colon);
        std::optional<std::string_view> port_text;
        if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
        if (url.scheme == "file" && port_text) return url_fail(UrlParseKind::InvalidPort);
        if (host_text.empty() && url.scheme == "file") {
            url.host = "";
        } else if (host_text.empty()) {
            if (special || !url.username.empty() || !url.password.empty() ||
                (port_text && !port_text->empty()))
                return url_fail(UrlParseKind::EmptyHost);
            url.host = "";
        } else {
            auto host = parse_host(host_text, special);
            if (!host) return std::unexpected(host.error());
            url.host = *host;
        }
        if (port_text && !port_text->empty()) {
            std::uint32_t port = 0;
            for (char c : *port_text) {
                if (!is_digit(c)) return url_fail(UrlParseKind::InvalidPort);
                port = port * 10 + (c - '0');
                if (port > 65535) return url_fail(UrlParseKind::InvalidPort);
            }
            if (default_port(url.scheme) != port) url.port = static_cast<std::uint16_t>(port);
        }
        if (special || !rest.empty()) url.path = serialize_path(rest, special);
    } else if (url.scheme == "file") {
        // Local file URLs carry no host a proxy could use.
        url.path = serialize_path(rest, true);
    } else if (!rest.empty() && rest.front() == '/') {
        url.path = serialize_path(rest, false);
    } else {
        percent_encode(url.path, rest, EncodeSet::C0);
    }
    if (raw_query) {
        std::string q;
        percent_encode(q, *raw_query, special ? EncodeSet::SpecialQuery : EncodeSet::Query);
        url.query = q;
    }
    return url;
}

ProxyResult<ParsedUrl> parse_proxy_url(std::string_view text) {
    auto url = parse_url(text);
    if (!url) return url;
    if (!url->host || url->host->empty())
        return Fail(ProxyConnectError::UrlBadScheme{url->href()});
    return url;
}

// ---------------------------------------------------------------------------
// Targets

namespace {

// A strict socket-address text: a.b.c.d:port or [v6]:port, port digits only.
std::optional<Endpoint> parse_socket_addr(std::string_view s) {
    const auto parts = tcp::split_host_port(s);
    if (!parts) return std::nullopt;
    const auto port = tcp::parse_port(parts->port);
    if (!port) return std::nullopt;
    boost::system::error_code ec;
    if (parts->bracketed) {
        auto a = asio::ip::make_address_v6(std::string(parts->host), ec);
        if (ec) return std::nullopt;
        return Endpoint(a, *port);
    }
    if (parts->host.find(':') != std::string_view::npos) return std::nullopt;
    auto a = asio::ip::make_address_v4(std::string(parts->host), ec);
    if (ec) return std::nullopt;
    return Endpoint(a, *port);
}

Fail target_fail(std::string_view why) {
    return Fail(ProxyConnectError::TargetParseError{"Target address is invalid: " +
                                                    std::string(why)});
}

}  // namespace

ProxyResult<ProxyTarget> parse_target(std::string_view text) {
    if (auto ep = parse_socket_addr(text)) return TargetIp{*ep};
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return target_fail("invalid address format");
    auto port = tcp::parse_port(text.substr(colon + 1), true);
    if (!port) return target_fail("invalid address format");
    std::string_view host = text.substr(0, colon);
    // The host goes verbatim into the CONNECT request line and Host header.
    for (unsigned char c : host)
        if (c <= 0x20 || c == 0x7F) return target_fail("invalid address format");
    if (host.size() > 255) return target_fail("overlong domain");
    return TargetDomain{std::string(host), *port};
}

std::pair<std::string, std::uint16_t> target_host_port(const ProxyTarget& target) {
    if (auto* d = std::get_if<TargetDomain>(&target)) return {d->host, d->port};
    const auto& ep = std::get<TargetIp>(target).addr;
    auto a = ep.address();
    if (a.is_v6()) return {"[" + a.to_string() + "]", ep.port()};
    return {a.to_string(), ep.port()};
}

// ---------------------------------------------------------------------------
// Proxy record

namespace {

std::string host_part(const ParsedUrl& url) {
    std::string host = *url.host;
    if (url.port) host += fmt::format(":{}", *url.port);
    return host;
}

// Blocking system resolver; an IP literal is used without a lookup.
vex::Result<std::vector<Endpoint>> system_resolve(const std::string& host,
                                                       std::uint16_t port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_family = AF_UNSPEC;
    addrinfo* res = nullptr;
    std::string service = std::to_string(port);
    int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    if (rc != 0) {
        if (rc == EAI_SYSTEM) return vex::fail_errno(errno);
        return vex::fail(vex::ErrorKind::Other,
                         fmt::format("failed to lookup address information: {}",
                                     gai_strerror(rc)));
    }
    std::vector<Endpoint> out;
    for (auto* p = res; p; p = p->ai_next) {
        Endpoint ep;
        if (p->ai_addrlen > ep.capacity()) continue;
        std::memcpy(ep.data(), p->ai_addr, p->ai_addrlen);
        ep.resize(p->ai_addrlen);
        out.push_back(ep);
    }
    freeaddrinfo(res);
    return out;
}

}  // namespace

ProxyResult<Proxy> Proxy::from_url(std::string_view text, std::uint64_t ms_timeout) {
    auto url = parse_proxy_url(text);
    if (!url && url.error().get<ProxyConnectError::UrlParseScheme>())
        url = parse_proxy_url("socks5://" + std::string(text));
    if (!url) return std::unexpected(url.error());

    Proxy proxy;
    if (url->scheme == "http") {
        proxy.scheme = HttpScheme{host_part(*url), std::nullopt};
    } else if (url->scheme == "https") {
        proxy.scheme = HttpsScheme{host_part(*url), std::nullopt};
    } else if (url->scheme == "socks5") {
        std::string host = *url->host;
        if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
        auto addrs = system_resolve(host, url->port.value_or(1080));
        if (!addrs) return Fail(ProxyConnectError::IoError{addrs.error()});
        if (addrs->empty()) return url_fail(UrlParseKind::EmptyHost);
        proxy.scheme = Socks5Scheme{addrs->front(), std::nullopt};
    } else {
        return Fail(ProxyConnectError::UrlBadScheme{url->scheme});
    }
    if (!url->password.empty()) proxy.set_auth(url->username, url->password);
    proxy.ms_timeout = ms_timeout;
    return proxy;
}

ProxyResult<Proxy> Proxy::from_socks5_server(const config::Socks5Server& server,
                                             std::uint64_t ms_timeout) {
    auto proxy = from_url(server.proxy, ms_timeout);
    if (!proxy) return proxy;
    if (!server.username.empty() && !server.password.empty())
        proxy->set_auth(server.username, server.password);
    return proxy;
}

void Proxy::set_auth(std::string user_name, std::string password) {
    std::visit([&](auto& s) { s.auth = ProxyAuth{std::move(user_name), std::move(password)}; },
               scheme);
}

const std::optional<ProxyAuth>& Proxy::auth() const {
    return std::visit([](const auto& s) -> const std::optional<ProxyAuth>& { return s.auth; },
                      scheme);
}

std::string host_with_port(std::string_view host, std::uint16_t port) {
    if (host.find(':') != std::string_view::npos) return std::string(host);
    return fmt::format("{}:{}", host, port);
}

std::string Proxy::server_address() const {
    return std::visit(
        Overloaded{
            [](const HttpScheme& s) { return host_with_port(s.host, 80); },
            [](const HttpsScheme& s) { return host_with_port(s.host, 443); },
            [](const Socks5Scheme& s) {
                auto a = s.addr.address();
                if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), s.addr.port());
                return fmt::format("{}:{}", a.to_string(), s.addr.port());
            },
        },
        scheme);
}

std::string Proxy::tls_server_name() const {
    return std::visit(Overloaded{
                          [](const HttpScheme& s) { return s.host.substr(0, s.host.find(':')); },
                          [](const HttpsScheme& s) { return s.host.substr(0, s.host.find(':')); },
                          [](const Socks5Scheme& s) { return s.addr.address().to_string(); },
                      },
                      scheme);
}

ProxyResult<Endpoint> resolve_host_port(std::string_view text, std::uint16_t default_port) {
    std::string_view host = text;
    std::uint16_t port = default_port;
    if (auto colon = text.find(':'); colon != std::string_view::npos) {
        host = text.substr(0, colon);
        if (auto p = tcp::parse_port(text.substr(colon + 1), true)) port = *p;
    }
    auto addrs = system_resolve(std::string(host), port);
    if (!addrs) return Fail(ProxyConnectError::IoError{addrs.error()});
    if (addrs->empty())
        return Fail(ProxyConnectError::AddressResolutionFailed{std::string(text)});
    return addrs->front();
}

ProxyResult<Endpoint> Proxy::resolve_server() const {
    vlog::trace(kLogTarget, "Resolving socket address");
    return std::visit(Overloaded{
                          [](const HttpScheme& s) { return resolve_host_port(s.host, 80); },
                          [](const HttpsScheme& s) { return resolve_host_port(s.host, 443); },
                          [](const Socks5Scheme& s) -> ProxyResult<Endpoint> { return s.addr; },
                      },
                      scheme);
}

std::string build_connect_request(const Proxy& proxy, std::string_view host, std::uint16_t port) {
    std::string req = fmt::format("CONNECT {}:{} HTTP/1.1\r\nHost: {}:{}\r\n", host, port, host, port);
    if (const auto& auth = proxy.auth()) {
        std::string plain = auth->user_name + ":" + auth->password;
        std::string b64(sodium_base64_ENCODED_LEN(plain.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
        sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(plain.data()),
                          plain.size(), sodium_base64_VARIANT_ORIGINAL);
        b64.resize(std::strlen(b64.c_str()));
        req += "Proxy-Authorization: Basic " + b64 + "\r\n";
    }
    req += "\r\n";
    return req;
}

// ---------------------------------------------------------------------------
// Streams

namespace {


// TLS over a TCP connection; keeps its context alive with it.
class TlsStream final : public ByteStream {
public:
    TlsStream(Socket s, ssl::context ctx)
        : ctx_(std::make_unique<ssl::context>(std::move(ctx))), stream_(std::move(s), *ctx_) {}

    ssl::stream<Socket>& ssl_stream() { return stream_; }

    asio::awaitable<vex::Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
        auto [ec, n] = co_await stream_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                        asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::eof) co_return 0;
        if (ec) co_return std::unexpected(vex::Error::from_error_code(ec));
        co_return n;
    }
    asio::awaitable<vex::Result<std::size_t>> write_some(std::span<const std::uint8_t> buf) override {
        auto [ec, n] = co_await stream_.async_write_some(asio::buffer(buf.data(), buf.size()),
                                                         asio::as_tuple(asio::use_awaitable));
        if (ec) co_return std::unexpected(vex::Error::from_error_code(ec));
        co_return n;
    }
    asio::awaitable<vex::Status> shutdown() override {
        auto [ec] = co_await stream_.async_shutdown(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return std::unexpected(vex::Error::from_error_code(ec));
        co_return vex::Status{};
    }

private:
    std::unique_ptr<ssl::context> ctx_;
    ssl::stream<Socket> stream_;
};

}  // namespace

std::unique_ptr<ByteStream> make_tcp_stream(Socket socket) {
    return std::make_unique<::tcp::AsioByteStream<Socket>>(std::move(socket));
}

asio::awaitable<vex::Status> write_all(ByteStream& s, std::span<const std::uint8_t> data) {
    while (!data.empty()) {
        auto n = co_await s.write_some(data);
        if (!n) co_return std::unexpected(n.error());
        if (*n == 0) co_return vex::fail(vex::ErrorKind::WriteZero, "failed to write whole buffer");
        data = data.subspan(*n);
    }
    co_return vex::Status{};
}

BufferedStream::BufferedStream(std::unique_ptr<ByteStream> inner, std::vector<std::uint8_t> leftover)
    : inner_(std::move(inner)), read_buf_(std::move(leftover)) {}

asio::awaitable<vex::Result<std::size_t>> BufferedStream::read_some(std::span<std::uint8_t> buf) {
    if (buf.empty()) co_return 0;
    if (read_pos_ >= read_buf_.size()) {
        read_buf_.clear();
        read_pos_ = 0;
        // A large read skips the buffer, as a buffered reader does.
        if (buf.size() >= kCapacity) co_return co_await inner_->read_some(buf);
        read_buf_.resize(kCapacity);
        auto n = co_await inner_->read_some(read_buf_);
        if (!n) {
            read_buf_.clear();
            co_return n;
        }
        read_buf_.resize(*n);
        if (*n == 0) co_return 0;
    }
    std::size_t n = std::min(buf.size(), read_buf_.size() - read_pos_);
    std::memcpy(buf.data(), read_buf_.data() + read_pos_, n);
    read_pos_ += n;
    co_return n;
}

asio::awaitable<vex::Result<std::size_t>> BufferedStream::write_some(std::span<const std::uint8_t> buf) {
    co_return co_await inner_->write_some(buf);
}

asio::awaitable<vex::Status> BufferedStream::shutdown() { co_return co_await inner_->shutdown(); }

// ---------------------------------------------------------------------------
// HTTP tunnel

namespace {

bool is_tchar(unsigned char c) {
    return is_alpha(static_cast<char>(c)) || is_digit(static_cast<char>(c)) ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}
bool is_value_char(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7F); }

struct ResponseHead {
    std::optional<std::uint16_t> code;
};

// An HTTP/1.x response head (ending in an empty line) with at most
// kMaxResponseHeaders fields.
ProxyResult<ResponseHead> parse_response_head(std::string_view s) {
    auto bad = [](HttpParseKind k) { return Fail(ProxyConnectError::HttpParseError{k}); };
    std::size_t i = 0;
    // Empty lines before the status line are skipped.
    while (true) {
        if (s.substr(i, 2) == "\r\n") i += 2;
        else if (s.substr(i, 1) == "\n") i += 1;
        else break;
    }
    if (i >= s.size()) return ResponseHead{};
    // Ends a line at i: "\r\n" or "\n".
    auto newline = [&](std::size_t& k) -> bool {
        if (s.substr(k, 2) == "\r\n") { k += 2; return true; }
        if (s.substr(k, 1) == "\n") { k += 1; return true; }
        return false;
    };
    if (s.substr(i, 7) != "HTTP/1." || i + 7 >= s.size() || (s[i + 7] != '0' && s[i + 7] != '1'))
        return bad(HttpParseKind::Version);
    i += 8;
    if (i >= s.size() || s[i] != ' ') return bad(HttpParseKind::Status);
    ++i;
    if (i + 3 > s.size() || !is_digit(s[i]) || !is_digit(s[i + 1]) || !is_digit(s[i + 2]))
        return bad(HttpParseKind::Status);
    ResponseHead head;
    head.code = static_cast<std::uint16_t>((s[i] - '0') * 100 + (s[i + 1] - '0') * 10 + (s[i + 2] - '0'));
    i += 3;
    if (!newline(i)) {
        if (s[i] != ' ') return bad(HttpParseKind::Status);
        ++i;
        while (i < s.size() && s[i] != '\r' && s[i] != '\n') {
            if (!is_value_char(static_cast<unsigned char>(s[i]))) return bad(HttpParseKind::Status);
            ++i;
        }
        if (!newline(i)) return bad(HttpParseKind::NewLine);
    }
    std::size_t fields = 0;
    while (true) {
        if (newline(i)) return head;
        if (i < s.size() && s[i] == '\r') return bad(HttpParseKind::NewLine);
        std::size_t name_start = i;
        while (i < s.size() && is_tchar(static_cast<unsigned char>(s[i]))) ++i;
        if (i == name_start || i >= s.size() || s[i] != ':') return bad(HttpParseKind::HeaderName);
        ++i;
        if (++fields > kMaxResponseHeaders) return bad(HttpParseKind::TooManyHeaders);
        while (i < s.size() && s[i] != '\r' && s[i] != '\n') {
            if (!is_value_char(static_cast<unsigned char>(s[i]))) return bad(HttpParseKind::HeaderValue);
            ++i;
        }
        if (!newline(i)) return bad(HttpParseKind::NewLine);
    }
}

bool valid_utf8(std::string_view s) { return vex::utf8::is_valid(s); }

}  // namespace

asio::awaitable<ProxyResult<std::unique_ptr<ByteStream>>> http_tunnel(
    std::unique_ptr<ByteStream> stream, const Proxy& proxy, const ProxyTarget& target) {
    auto io_fail = [](vex::Error e) { return Fail(ProxyConnectError::IoError{std::move(e)}); };
    auto [host, port] = target_host_port(target);
    // Targets come through parse_target; a host made elsewhere is checked
    // here too, so no header can be smuggled into the request.
    for (unsigned char c : host)
        if (c <= 0x20 || c == 0x7F) co_return target_fail("invalid address format");
    std::string request = build_connect_request(proxy, host, port);
    if (auto w = co_await write_all(*stream, std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size())); !w)
        co_return io_fail(w.error());

    // The answer is read in bounded pieces: it may not pass
    // kMaxResponseHeaderLength bytes, however the proxy splits its lines.
    std::vector<std::uint8_t> answer;
    std::array<std::uint8_t, 1024> chunk{};
    std::size_t scanned = 0;
    std::size_t checked_utf8 = 0;
    while (true) {
        auto n = co_await stream->read_some(chunk);
        if (!n) co_return io_fail(n.error());
        if (*n == 0) co_return Fail(ProxyConnectError::EndOfFile{});
        answer.insert(answer.end(), chunk.begin(), chunk.begin() + *n);
        std::string_view text(reinterpret_cast<const char*>(answer.data()), answer.size());
        std::size_t end = text.find("\r\n\r\n", scanned >= 3 ? scanned - 3 : 0);
        std::size_t head_len = end == std::string_view::npos ? answer.size() : end + 4;
        // Complete lines must be UTF-8.
        std::size_t lines_end = text.substr(0, head_len).rfind('\n');
        if (lines_end != std::string_view::npos && lines_end + 1 > checked_utf8) {
            if (!valid_utf8(text.substr(0, lines_end + 1)))
                co_return io_fail(vex::Error(vex::ErrorKind::InvalidData, "stream did not contain valid UTF-8"));
            checked_utf8 = lines_end + 1;
        }
        if (head_len > kMaxResponseHeaderLength)
            co_return Fail(ProxyConnectError::MaximumResponseHeaderLengthExceeded{head_len});
        if (end == std::string_view::npos) {
            scanned = answer.size();
            continue;
        }
        auto head = parse_response_head(text.substr(0, head_len));
        if (!head) co_return std::unexpected(head.error());
        if (!head->code) co_return Fail(ProxyConnectError::NoHttpCode{});
        if (*head->code != 200) co_return Fail(ProxyConnectError::HttpCode200{*head->code});
        std::vector<std::uint8_t> leftover(answer.begin() + head_len, answer.end());
        co_return std::make_unique<BufferedStream>(std::move(stream), std::move(leftover));
    }
}

// ---------------------------------------------------------------------------
// Connecting

namespace {

asio::awaitable<vex::Result<std::unique_ptr<ByteStream>>> tunnel_result(
    std::unique_ptr<ByteStream> stream, const Proxy& proxy, const ProxyTarget& target) {
    auto t = co_await http_tunnel(std::move(stream), proxy, target);
    if (!t) co_return std::unexpected(t.error().to_error());
    co_return std::move(*t);
}

}  // namespace

asio::awaitable<vex::Result<Socket>> connect_proxy_server(Endpoint local,
                                                               Endpoint proxy_addr,
                                                               std::uint64_t ms_timeout) {
    auto ex = co_await asio::this_coro::executor;
    auto socket = ::tcp::new_bound_socket(ex, local);
    if (!socket) co_return std::unexpected(socket.error());
    auto connect = [](Socket& s, Endpoint to) -> asio::awaitable<vex::Result<bool>> {
        auto [ec] = co_await s.async_connect(to, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return std::unexpected(vex::Error::from_error_code(ec));
        co_return true;
    };
    auto r = co_await vex::with_timeout(connect(*socket, proxy_addr), ms_timeout);
    if (!r) co_return std::unexpected(r.error());
    boost::system::error_code ec;
    socket->set_option(asio::ip::tcp::no_delay(true), ec);
    co_return std::move(*socket);
}

namespace {

// Outcome of one HTTPS attempt: a proxy error may lead to a further attempt,
// any other error (time-out, TCP connect) ends the chain.
struct AttemptError {
    std::variant<ProxyConnectError, vex::Error> error;
    vex::Error to_error() const {
        if (auto* p = std::get_if<ProxyConnectError>(&error)) return p->to_error();
        return std::get<vex::Error>(error);
    }
};
using Attempt = std::expected<std::unique_ptr<ByteStream>, AttemptError>;

Attempt attempt_fail(ProxyConnectError e) { return std::unexpected(AttemptError{std::move(e)}); }
Attempt attempt_fail(vex::Error e) { return std::unexpected(AttemptError{std::move(e)}); }

vex::Result<std::unique_ptr<ByteStream>> to_result(Attempt a) {
    if (a) return std::move(*a);
    return std::unexpected(a.error().to_error());
}

// A name the TLS library takes as a server name: an IP address or a DNS name
// (labels of letters, digits, '-' and '_', not starting or ending with '-').
bool valid_server_name(std::string_view name) {
    boost::system::error_code ec;
    asio::ip::make_address(std::string(name), ec);
    if (!ec) return true;
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    if (name.empty() || name.size() > 253) return false;
    auto labels = split(name, '.');
    for (auto label : labels) {
        if (label.empty() || label.size() > 63) return false;
        if (label.front() == '-' || label.back() == '-') return false;
        for (char c : label)
            if (!(is_alpha(c) || is_digit(c) || c == '-' || c == '_')) return false;
    }
    auto last = labels.back();
    return !std::all_of(last.begin(), last.end(), is_digit);
}

// Handshake with the proxy and the CONNECT tunnel inside TLS.
asio::awaitable<Attempt> tls_stage(const Proxy& proxy, Socket connection, ssl::context ctx,
                                   const ProxyTarget& target, bool system_tls) {
    auto wrap = [system_tls](vex::Error e) -> ProxyConnectError {
        if (system_tls) return ProxyConnectError::SystemTlsError{std::move(e)};
        return ProxyConnectError::IoError{std::move(e)};
    };
    auto stream = std::make_unique<TlsStream>(std::move(connection), std::move(ctx));
    if (auto p = tls::prepare_client(stream->ssl_stream().native_handle(), proxy.tls_server_name()); !p)
        co_return attempt_fail(wrap(p.error()));
    auto [ec] = co_await stream->ssl_stream().async_handshake(ssl::stream_base::client,
                                                              asio::as_tuple(asio::use_awaitable));
    if (ec) co_return attempt_fail(wrap(vex::Error::from_error_code(ec)));
    auto tunnel = co_await http_tunnel(std::move(stream), proxy, target);
    if (!tunnel) co_return attempt_fail(std::move(tunnel.error()));
    co_return std::move(*tunnel);
}

asio::awaitable<Attempt> timed_tls_stage(const Proxy& proxy, Socket connection, ssl::context ctx,
                                         const ProxyTarget& target, bool system_tls) {
    co_return co_await vex::with_timeout(tls_stage(proxy, std::move(connection), std::move(ctx), target, system_tls),
                                    proxy.ms_timeout, [] { return attempt_fail(vex::Error::timeout()); });
}

asio::awaitable<Attempt> native_attempt(const Proxy& proxy, std::optional<Socket> connection,
                                        Endpoint local, Endpoint proxy_addr,
                                        const ProxyTarget& target, const std::string& url,
                                        bool accept_invalid) {
    if (!connection) {
        auto c = co_await connect_proxy_server(local, proxy_addr, proxy.ms_timeout);
        if (!c) co_return attempt_fail(c.error());
        connection.emplace(std::move(*c));
    }
    auto ctx = tls::system_context(accept_invalid);
    if (!ctx) co_return attempt_fail(ProxyConnectError::SystemTlsError{ctx.error()});
    auto r = co_await timed_tls_stage(proxy, std::move(*connection), std::move(*ctx), target, true);
    if (r) tls::remember_tls_type(url, tls::TlsType::SystemTls, accept_invalid);
    co_return r;
}

asio::awaitable<Attempt> library_attempt(const Proxy& proxy, HttpsAttempt a, const ProxyTarget& target) {
    if (!a.connection) {
        auto c = co_await connect_proxy_server(a.local, a.proxy_addr, proxy.ms_timeout);
        if (!c) co_return attempt_fail(c.error());
        a.connection.emplace(std::move(*c));
    }
    Attempt r;
    if (!valid_server_name(proxy.tls_server_name())) {
        r = attempt_fail(ProxyConnectError::AddressResolutionFailed{"invalid dns name"});
    } else if (auto ctx = verifier::client_config(a.accept_invalid == true); !ctx) {
        vex::Error io(vex::ErrorKind::Other, ctx.error().text());
        io.with_cause(ctx.error());
        r = attempt_fail(ProxyConnectError::IoError{std::move(io)});
    } else {
        r = co_await timed_tls_stage(proxy, std::move(*a.connection), std::move(*ctx), target, false);
    }
    a.connection.reset();
    if (r) {
        tls::remember_tls_type(a.url, tls::TlsType::LibraryTls, a.accept_invalid == true);
        co_return r;
    }
    const auto* e = std::get_if<ProxyConnectError>(&r.error().error);
    if (!e) co_return r;  // a time-out or a failed TCP connect ends the chain
    const tls::TlsAttempt failed{tls::TlsType::LibraryTls, a.accept_invalid, a.tls_type_cached};
    const auto step = tls::next_tls_attempt(failed, a.first_accept_invalid, false);
    if (!step) {
        vlog::error(kLogTarget, "Failed to connect to HTTPS proxy server with {}: {}.",
                    tls::label(tls::TlsType::LibraryTls), e->debug());
        co_return r;
    }
    if (step->type == tls::TlsType::LibraryTls) {
        vlog::warn(kLogTarget, "Falling back to {} (accept invalid cert) for HTTPS proxy server.",
                   tls::label(tls::TlsType::LibraryTls));
        HttpsAttempt next{std::nullopt, a.local, a.proxy_addr, a.url, step->accept_invalid, a.first_accept_invalid,
                          step->type_cached};
        co_return co_await library_attempt(proxy, std::move(next), target);
    }
    vlog::warn(kLogTarget, "Falling back to {} for HTTPS proxy server.", tls::label(tls::TlsType::SystemTls));
    co_return co_await native_attempt(proxy, std::nullopt, a.local, a.proxy_addr, target, a.url,
                                      step->accept_invalid.value_or(false));
}

}  // namespace

asio::awaitable<vex::Result<std::unique_ptr<ByteStream>>> connect_https_library_tls(
    const Proxy& proxy, HttpsAttempt attempt, const ProxyTarget& target) {
    co_return to_result(co_await library_attempt(proxy, std::move(attempt), target));
}

asio::awaitable<vex::Result<std::unique_ptr<ByteStream>>> connect_https_native(
    const Proxy& proxy, std::optional<Socket> connection, Endpoint local,
    Endpoint proxy_addr, const ProxyTarget& target, std::string url, bool accept_invalid) {
    co_return to_result(co_await native_attempt(proxy, std::move(connection), local, proxy_addr,
                                                target, url, accept_invalid));
}

asio::awaitable<vex::Result<std::unique_ptr<ByteStream>>> Proxy::connect_https(
    Socket connection, Endpoint local, Endpoint proxy_addr,
    const ProxyTarget& target) const {
    std::string url = "https://" + server_address();
    auto kind = tls::cached_tls_type(url);
    auto flag = tls::cached_insecure_fallback(url);
    if (kind == tls::TlsType::SystemTls)
        co_return co_await connect_https_native(*this, std::move(connection), local, proxy_addr,
                                                target, url, flag.value_or(false));
    if (kind == tls::TlsType::Plain)
        co_return vex::fail(vex::ErrorKind::Other, "Unreachable, TlsType::Plain in HTTPS proxy");
    HttpsAttempt attempt{std::move(connection), local, proxy_addr, url, flag, flag,
                         kind == tls::TlsType::LibraryTls};
    co_return co_await connect_https_library_tls(*this, std::move(attempt), target);
}

asio::awaitable<vex::Result<Connected>> Proxy::connect(std::string_view target_text,
                                                       std::optional<Endpoint> local) const {
    vlog::trace(kLogTarget, "Connect to proxy server");
    auto proxy_addr = resolve_server();
    if (!proxy_addr) co_return std::unexpected(proxy_addr.error().to_error());
    auto target = parse_target(target_text);
    if (!target) co_return std::unexpected(target.error().to_error());
    Endpoint bind = local.value_or(
        proxy_addr->address().is_v6() ? Endpoint(asio::ip::tcp::v6(), 0) : Endpoint(asio::ip::tcp::v4(), 0));
    auto connection = co_await connect_proxy_server(bind, *proxy_addr, ms_timeout);
    if (!connection) co_return std::unexpected(connection.error());
    boost::system::error_code ec;
    Endpoint local_addr = connection->local_endpoint(ec);
    if (ec) co_return std::unexpected(vex::Error::from_error_code(ec));
    std::string proxy_text = proxy_addr->address().is_v6()
                                 ? fmt::format("[{}]:{}", proxy_addr->address().to_string(), proxy_addr->port())
                                 : fmt::format("{}:{}", proxy_addr->address().to_string(), proxy_addr->port());

    if (std::holds_alternative<HttpScheme>(scheme)) {
        vlog::trace(kLogTarget, "Connect to remote http proxy server: {}", proxy_text);
        auto tunnel = co_await vex::with_timeout(
            tunnel_result(make_tcp_stream(std::move(*connection)), *this, *target), ms_timeout);
        if (!tunnel) co_return std::unexpected(tunnel.error());
        co_return Connected{std::move(*tunnel), local_addr};
    }
    if (std::holds_alternative<HttpsScheme>(scheme)) {
        vlog::trace(kLogTarget, "Connect to remote https proxy server: {}", proxy_text);
        auto stream = co_await connect_https(std::move(*connection), bind, *proxy_addr, *target);
        if (!stream) co_return std::unexpected(stream.error());
        co_return Connected{std::move(*stream), local_addr};
    }
    vlog::trace(kLogTarget, "Connect to remote socket5 proxy server: {}", proxy_text);
    auto stream = make_tcp_stream(std::move(*connection));
    auto hs = co_await vex::with_timeout(socks5::handshake(*stream, *target, auth()), ms_timeout);
    if (!hs) co_return std::unexpected(hs.error());
    co_return Connected{std::move(stream), local_addr};
}

}  // namespace proxy
