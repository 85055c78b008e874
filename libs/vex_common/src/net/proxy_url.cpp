/*
 * Parses URLs after the WHATWG URL Standard, as far as proxy URLs need, and serialises them back.
 * parse_url strips control bytes, reads the scheme, cuts off the fragment and query, then splits
 * any authority into userinfo, host and port before serialising the path. Hosts go through
 * parse_host, which dispatches to the IPv6, opaque-host, IDNA and IPv4 routines above it.
 * Components are stored already serialised, so href only joins them. parse_proxy_url adds the rule
 * that a proxy URL needs a non-empty host.
 */
#include "net/proxy_url.h"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>
#include <idn2.h>

#include "net/proxy_detail.h"

namespace proxy {

using detail::Fail;
using detail::is_alpha;
using detail::is_digit;
using detail::split;
using detail::url_fail;

namespace {

bool is_hex(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// Only called on characters that passed is_hex or is_digit: 'F' lowers to 'f' and gives 15.
int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    return lower(c) - 'a' + 10;
}

bool is_special(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
           scheme == "ftp" || scheme == "file";
}

// Returns nullopt for file and for every non-special scheme, so parse_url never drops an explicit
// port for them as a default.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

// The sets nest: Query adds to C0, SpecialQuery and Path each add to Query, and Userinfo adds to
// Path; Fragment adds its own characters to C0 only.
enum class EncodeSet { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

bool in_set(unsigned char c, EncodeSet set) {
    // Controls, DEL and every non-ASCII byte are in all sets, for example 0x7F and the UTF-8 lead
    // byte 0xC3.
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
        // Encoded bytes use two uppercase hex digits: a space in the Path set becomes "%20", and
        // "é" in UTF-8 becomes "%C3%A9".
        if (in_set(c, set))
            out += fmt::format("%{:02X}", c);
        else
            out += static_cast<char>(c);
    }
}

std::string percent_decode(std::string_view in) {
    std::string out;
    for (std::size_t i = 0; i < in.size(); ++i) {
        // A '%' not followed by two hex digits is copied as is, as in "%zz" or a trailing "%4". A
        // decoded byte may be any value, NUL included; parse_host checks domains after decoding,
        // so "%00" is caught there.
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
// A domain also rejects every C0 control, '%' and DEL, which an opaque host keeps or
// percent-encodes.
bool forbidden_domain_cp(unsigned char c) {
    return forbidden_host_cp(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// IPv6 text (without brackets) to eight pieces.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
    std::array<std::uint16_t, 8> a{};
    std::size_t piece = 0, i = 0;
    std::optional<std::size_t> compress;
    auto at = [&](std::size_t k) -> char { return k < in.size() ? in[k] : '\0'; };
    // A leading ':' must begin "::". The gap is then recorded at piece 1, as if a zero piece 0 had
    // been read.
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
        // At most four hex digits form a piece; a fifth leaves i on a hex digit, which the final
        // branch rejects, so "12345" fails.
        while (length < 4 && i < in.size() && is_hex(at(i))) {
            value = value * 16 + hex_value(at(i));
            ++i;
            ++length;
        }
        // A '.' after digits starts an embedded IPv4 address. The digits are reread as decimal and
        // must fit in the last two pieces, hence piece may be at most 6.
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
                    // A number may not have a leading zero, so "01" fails while "0" alone passes;
                    // each number stays at or below 255.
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
        // Pieces read after the gap are swapped to the end. "1::2" first gives 1,0,2 with compress
        // 2, and one swap moves the 2 to piece 7. Without a gap, all eight pieces must have been
        // read.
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
            // A run at piece 0 needs both colons; elsewhere the previous piece already wrote one.
            // All zeros give "::", and 1 followed by seven zeros gives "1::".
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
    // A "0x" prefix means hex, and a leading 0 followed by more digits means octal. A bare "0x" is
    // 0, and "08" fails.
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

// Decides whether a special host is read as IPv4. One trailing dot is ignored, and the last label
// must be all decimal digits or "0x" plus hex digits, so "a.1." and "a.0x" qualify while "1a" does
// not.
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
    // One empty part left by a final dot is dropped; any other empty part fails below, as in
    // "1..2".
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
    // Plain ASCII without an "xn--" label needs no IDNA and is only lowercased. Other input goes
    // through libidn2 with nontransitional processing and NFC normalisation, and any failure there
    // becomes IdnaError.
    if (ascii && !has_xn) {
        std::string out = domain;
        std::transform(out.begin(), out.end(), out.begin(), lower);
        return out;
    }
    char* out = nullptr;
    int rc = idn2_to_ascii_8z(domain.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    if (rc != IDN2_OK) return url_fail(UrlParseKind::IdnaError);
    std::string result(out);
    // The buffer that libidn2 allocated is released after the copy, and the result is lowercased
    // like the ASCII path.
    idn2_free(out);
    std::transform(result.begin(), result.end(), result.begin(), lower);
    return result;
}

ProxyResult<std::string> parse_host(std::string_view in, bool special) {
    // A bracketed host is IPv6 and comes back bracketed in its shortest form: "[0:0::1]" gives
    // "[::1]".
    if (!in.empty() && in.front() == '[') {
        if (in.back() != ']') return url_fail(UrlParseKind::InvalidIpv6Address);
        auto a = parse_ipv6(in.substr(1, in.size() - 2));
        if (!a) return url_fail(UrlParseKind::InvalidIpv6Address);
        return "[" + serialize_ipv6(*a) + "]";
    }
    // A non-special scheme has an opaque host. Forbidden characters fail; the rest are kept, with
    // controls and non-ASCII bytes percent-encoded.
    if (!special) {
        for (unsigned char c : in)
            if (forbidden_host_cp(c)) return url_fail(UrlParseKind::InvalidDomainCharacter);
        std::string out;
        percent_encode(out, in, EncodeSet::C0);
        return out;
    }
    // A special host is percent-decoded before IDNA and checked after it, so an empty result or a
    // forbidden byte fails even when it came from an escape.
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
    // One leading slash is skipped, and in a special scheme '\' separates segments too.
    if (!in.empty() && (in[0] == '/' || (special && in[0] == '\\'))) i = 1;
    while (true) {
        std::size_t j = i;
        while (j < in.size() && !(in[j] == '/' || (special && in[j] == '\\'))) ++j;
        std::string_view seg = in.substr(i, j - i);
        bool last = j >= in.size();
        // ".." removes the previous segment and "." is dropped, but either one as the last segment
        // leaves an empty segment, so the path ends in '/'. "/a/b/../c/." gives "/a/c/", and empty
        // input gives "/".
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
    // The scheme must start with a letter and end at ':', so "//proxy:8080" fails.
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
    // Only the text before '#' is searched for '?', so "a#b?c" has the fragment "b?c" and no
    // query.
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
        // The last '@' ends the userinfo, so "a@b@host" has the user "a%40b". The username stops
        // at its first ':', and the rest is the password.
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
        // Colons inside brackets belong to the IPv6 host: "[::1]:8080" has the port text "8080".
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
        // A file URL may not have a port; with an empty host it keeps the host "".
        if (url.scheme == "file" && port_text) return url_fail(UrlParseKind::InvalidPort);
        if (host_text.empty() && url.scheme == "file") {
            url.host = "";
        } else if (host_text.empty()) {
            // An empty host is allowed only for a non-special scheme with no username, no password
            // and no non-empty port.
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
        // Special URLs always get a path of at least "/", while a non-special URL with nothing
        // after the authority keeps an empty path.
        if (special || !rest.empty()) url.path = serialize_path(rest, special);
    } else if (url.scheme == "file") {
        // Local file URLs carry no host a proxy could use.
        url.path = serialize_path(rest, true);
    } else if (!rest.empty() && rest.front() == '/') {
        url.path = serialize_path(rest, false);
    } else {
        // Any other text after the scheme is an opaque path, as in "mailto:x", and only
        // C0-encoded.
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

}  // namespace proxy
