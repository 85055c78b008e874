/*
 * Checks each ProxyConnectError alternative's display text, its debug form and its conversion to
 * vex::Error. The converted error carries the display text as its message and the variant index as
 * its numeric code. The cases run in index order, so the table also pins where each alternative
 * sits.
 */
#include "net/proxy_error.h"

#include <gtest/gtest.h>

namespace {

using namespace proxy;

TEST(ProxyErrors, TextsAndDebugForms) {
    using E = ProxyConnectError;
    struct Case {
        E error;
        const char* text;
        const char* debug;
    };
    const Case cases[] = {
        {E::IoError{vex::Error(vex::ErrorKind::Other, "boom")}, "IO Error: boom",
         "IoError(Custom { kind: Other, error: \"boom\" })"},
        {E::TargetParseError{"Target address is invalid: overlong domain"},
         "Target parse error: Target address is invalid: overlong domain",
         "TargetParseError(\"Target address is invalid: overlong domain\")"},
        {E::HttpParseError{HttpParseKind::TooManyHeaders}, "HTTP parse error: too many headers",
         "HttpParseError(TooManyHeaders)"},
        {E::HttpParseError{HttpParseKind::Version}, "HTTP parse error: invalid HTTP version",
         "HttpParseError(Version)"},
        {E::MaximumResponseHeaderLengthExceeded{4097},
         "The maximum response header length is exceeded: 4097",
         "MaximumResponseHeaderLengthExceeded(4097)"},
        {E::EndOfFile{}, "The end of file is reached", "EndOfFile"},
        {E::UrlBadScheme{"socks4"}, "The url is error: socks4", "UrlBadScheme(\"socks4\")"},
        {E::UrlParseScheme{UrlParseKind::EmptyHost}, "The url parse error: empty host",
         "UrlParseScheme(EmptyHost)"},
        {E::NoHttpCode{}, "No HTTP code was found in the response", "NoHttpCode"},
        {E::HttpCode200{407}, "The HTTP code is not equal 200: 407", "HttpCode200(407)"},
        {E::AddressResolutionFailed{"invalid dns name"},
         "The proxy address resolution failed: invalid dns name",
         "AddressResolutionFailed(\"invalid dns name\")"},
        {E::SystemTlsError{vex::Error(vex::ErrorKind::Other, "bad cert")},
         "System TLS error: bad cert", "SystemTlsError(Custom { kind: Other, error: \"bad cert\" })"},
    };
    // Tracks the previous case's index. The check is not strict, because the two HttpParseError
    // cases share one alternative.
    std::size_t index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.error.text(), c.text);
        EXPECT_EQ(c.error.debug(), c.debug);
        auto e = c.error.to_error();
        EXPECT_EQ(e.message, c.text);
        // The numeric code is the variant index, so reordering the alternatives would change every
        // code after the moved one.
        EXPECT_EQ(e.code, static_cast<int>(c.error.index()));
        EXPECT_GE(c.error.index(), index);
        index = c.error.index();
    }
    // Pins SystemTlsError, the last case, at index 10.
    EXPECT_EQ(index, 10u);
}

}  // namespace
