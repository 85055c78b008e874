/*
 * Runs parse_url over a table of proxy address texts: each one either parses and serializes to an
 * exact href or fails with an exact error text. The accepted cases cover scheme and host case
 * folding, default ports being dropped, dot segments, stripped whitespace, percent-decoded hosts,
 * numeric IPv4 forms, compressed IPv6, IDNA hosts and userinfo escaping. The socks5 and
 * scheme-like texts come back unchanged. The rejected cases cover empty hosts, bad ports, bad IP
 * literals and forbidden host characters.
 */
#include "net/proxy_url.h"

#include <gtest/gtest.h>

namespace {

using namespace proxy;

// One table row, where a null href means the parse must fail and error gives the exact message.
struct UrlCase {
    const char* input;
    const char* href;  // nullptr: parse fails with `error`
    const char* error;
};

TEST(ProxyUrl, ParsesTheWhatwgSubsetProxyUrlsUse) {
    const UrlCase cases[] = {
        {"HTTP://EXAMPLE.com:80/a/../b?q#f", "http://example.com/b?q#f", nullptr},
        {"https://proxy:443", "https://proxy/", nullptr},
        {"http://proxy:8080", "http://proxy:8080/", nullptr},
        {"http:proxy:3128", "http://proxy:3128/", nullptr},
        {"  http://a\t.b\n  ", "http://a.b/", nullptr},
        {"http://%41.com", "http://a.com/", nullptr},
        {"http://0x7f.1", "http://127.0.0.1/", nullptr},
        {"http://[2001:DB8:0:0:1::1]:3128", "http://[2001:db8::1:0:0:1]:3128/", nullptr},
        {"http://[::ffff:1.2.3.4]", "http://[::ffff:102:304]/", nullptr},
        {"http://b\xc3\xbc" "cher.example", "http://xn--bcher-kva.example/", nullptr},
        {"http://us er:p%41ss@h", "http://us%20er:p%41ss@h/", nullptr},
        {"socks5://Host.Example:1080", "socks5://Host.Example:1080", nullptr},
        {"socks5://[::1]", "socks5://[::1]", nullptr},
        {"proxyhost:1080", "proxyhost:1080", nullptr},
        {"10.0.0.1:1080", nullptr, "The url parse error: relative URL without a base"},
        {"http://", nullptr, "The url parse error: empty host"},
        {"http://h:99999", nullptr, "The url parse error: invalid port number"},
        {"http://h:8o", nullptr, "The url parse error: invalid port number"},
        {"http://256.1.1.1", nullptr, "The url parse error: invalid IPv4 address"},
        {"http://[1::2::3]", nullptr, "The url parse error: invalid IPv6 address"},
        {"http://a<b", nullptr, "The url parse error: invalid domain character"},
        {"socks5://a b", nullptr, "The url parse error: invalid domain character"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto url = parse_url(c.input);
        if (c.href) {
            ASSERT_TRUE(url) << url.error().text();
            EXPECT_EQ(url->href(), c.href);
        } else {
            ASSERT_FALSE(url);
            EXPECT_EQ(url.error().text(), c.error);
        }
    }
}

}  // namespace
