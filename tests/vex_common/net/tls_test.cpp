#include "net/tls.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <optional>
#include <string>

#include "config/option_maps.h"
#include "support/temp_dir.h"
#include "tls_fixtures.h"

namespace {

using tls::TlsType;

// Sets the option "allow-insecure-tls-fallback" for one test and empties the
// caches around it.
class TlsCache : public ::testing::Test {
protected:
    void SetUp() override {
        tls::reset_tls_cache();
        config::OVERRIDE_OPTIONS().write()->erase("allow-insecure-tls-fallback");
    }
    void TearDown() override {
        tls::reset_tls_cache();
        config::OVERRIDE_OPTIONS().write()->erase("allow-insecure-tls-fallback");
    }
    static void set_option(std::string value) {
        (*config::OVERRIDE_OPTIONS().write())["allow-insecure-tls-fallback"] = value;
    }
};

TEST(TlsDomain, KeyIsTheAuthorityWithoutUserInformation) {
    struct Case {
        const char* url;
        const char* key;
    } cases[] = {
        {"wss://host/ws/id", "host"},
        {"https://proxyhost:443", "proxyhost:443"},
        {"wss://user:secret@host:8443/ws/id?x=1", "host:8443"},
        {"host:21116", "host:21116"},
        {"wss://[::1]:8443/ws", "[::1]:8443"},
        {"wss://host?q=a@b", "host"},
        {"wss://", ""},
        // An '@' after the authority belongs to the path: another host must
        // not be keyed by it.
        {"wss://a.example/x@b.example", "a.example"},
        {"wss://host/a@b", "host"},
        {"wss://u@p@host:1/", "host:1"},
    };
    for (const auto& c : cases) EXPECT_EQ(tls::domain_of(c.url), c.key) << c.url;
}

TEST_F(TlsCache, PlainSchemesAnswerPlainAndStoreNothing) {
    tls::remember_tls_type("wss://h/ws/id", TlsType::SystemTls, true);
    set_option("Y");
    for (const char* url : {"ws://h/ws/id", "http://h"}) {
        EXPECT_EQ(tls::cached_tls_type(url), TlsType::Plain) << url;
        EXPECT_EQ(tls::cached_insecure_fallback(url), false) << url;
        tls::remember_tls_type(url, TlsType::LibraryTls, false);
    }
    EXPECT_EQ(tls::TLS_TYPE_CACHE().read()->size(), 1u);
    EXPECT_EQ(tls::cached_tls_type("wss://h/other"), TlsType::SystemTls);
    // The scheme test is exact: an upper-case scheme is looked up.
    EXPECT_EQ(tls::cached_tls_type("WS://h/ws/id"), TlsType::SystemTls);
}

TEST_F(TlsCache, RememberReplacesPerKeyAndResetForgetsAll) {
    EXPECT_EQ(tls::cached_tls_type("wss://a/x"), std::nullopt);
    tls::remember_tls_type("wss://a/x", TlsType::SystemTls, false);
    tls::remember_tls_type("wss://a/y", TlsType::LibraryTls, true);
    tls::remember_tls_type("wss://a:443/y", TlsType::SystemTls, false);
    EXPECT_EQ(tls::TLS_TYPE_CACHE().read()->size(), 2u);
    EXPECT_EQ(tls::cached_tls_type("wss://a/z"), TlsType::LibraryTls);
    EXPECT_EQ(tls::cached_tls_type("wss://a:443/z"), TlsType::SystemTls);
    EXPECT_EQ(tls::TLS_INSECURE_CACHE().read()->at("a"), true);

    tls::reset_tls_cache();
    EXPECT_EQ(tls::cached_tls_type("wss://a/x"), std::nullopt);
    EXPECT_TRUE(tls::TLS_INSECURE_CACHE().read()->empty());
}

TEST_F(TlsCache, InsecureFlagCountsOnlyWhileTheOptionIsY) {
    tls::remember_tls_type("wss://a/x", TlsType::LibraryTls, true);
    EXPECT_EQ(tls::cached_insecure_fallback("wss://a/x"), false);  // option absent
    for (const char* off : {"", "N", "y", "Y "}) {
        set_option(off);
        EXPECT_EQ(tls::cached_insecure_fallback("wss://a/x"), false) << "'" << off << "'";
    }
    set_option("Y");
    EXPECT_EQ(tls::cached_insecure_fallback("wss://a/x"), true);
    EXPECT_EQ(tls::cached_insecure_fallback("wss://b/x"), std::nullopt);
    // The flag learned for a must not leak to another host through the path.
    EXPECT_EQ(tls::cached_insecure_fallback("wss://b/x@a"), std::nullopt);
}

TEST(TlsLabels, NamesAndLabels) {
    EXPECT_EQ(tls::type_name(TlsType::Plain), "Plain");
    EXPECT_EQ(tls::type_name(TlsType::SystemTls), "SystemTls");
    EXPECT_EQ(tls::type_name(TlsType::LibraryTls), "LibraryTls");
    EXPECT_EQ(tls::label(TlsType::SystemTls), "system-tls");
    EXPECT_EQ(tls::label(TlsType::LibraryTls), "library-tls");
}

// The operating system's TLS trusts the system store only: SSL_CERT_FILE
// plays no part, and accept-invalid lets any certificate through.
// The fallback chain without sockets: each failed attempt and the one the
// websocket transport (system kind retried) and the HTTPS proxy (not) make next.
TEST(TlsFallback, NextAttemptTable) {
    using tls::TlsAttempt;
    const auto L = TlsType::LibraryTls;
    const auto S = TlsType::SystemTls;
    struct Case {
        const char* name;
        TlsAttempt failed;
        std::optional<bool> first;
        std::optional<TlsAttempt> websocket;
        std::optional<TlsAttempt> proxy;
    } cases[] = {
        {"library verifying", {L, std::nullopt, false}, std::nullopt, TlsAttempt{L, true, false},
         TlsAttempt{L, true, false}},
        {"library, cached, flag not set", {L, std::nullopt, true}, std::nullopt, TlsAttempt{L, true, true},
         TlsAttempt{L, true, true}},
        {"library accepting", {L, true, false}, std::nullopt, TlsAttempt{S, std::nullopt, false},
         TlsAttempt{S, std::nullopt, false}},
        {"library accepting, first flag kept", {L, true, false}, false, TlsAttempt{S, false, false},
         TlsAttempt{S, false, false}},
        {"library with a cached flag of false", {L, false, false}, false, TlsAttempt{S, false, false},
         TlsAttempt{S, false, false}},
        {"library accepting, cached kind", {L, true, true}, true, std::nullopt, std::nullopt},
        {"library, cached kind and flag", {L, false, true}, false, std::nullopt, std::nullopt},
        {"system verifying", {S, std::nullopt, false}, std::nullopt, TlsAttempt{S, true, false}, std::nullopt},
        {"system, cached, flag not set", {S, std::nullopt, true}, std::nullopt, TlsAttempt{S, true, true},
         std::nullopt},
        {"system accepting", {S, true, false}, std::nullopt, std::nullopt, std::nullopt},
        {"system with a flag of false", {S, false, true}, false, std::nullopt, std::nullopt},
        {"plain", {TlsType::Plain, std::nullopt, false}, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tls::next_tls_attempt(c.failed, c.first, true), c.websocket);
        EXPECT_EQ(tls::next_tls_attempt(c.failed, c.first, false), c.proxy);
    }
}

TEST(SystemTls, TrustsOnlyTheSystemStore) {
    const auto& k = tls_test::pki();
    tls_test::SServer server;
    struct Case {
        std::string system_roots;
        std::optional<std::string> cert_file;
        bool accept_invalid;
        std::string host;
        bool ok;
    } cases[] = {
        {k.ca, std::nullopt, false, "localhost", true},
        {k.ca, std::nullopt, false, "127.0.0.1", true},
        {k.ca, std::nullopt, false, "other.example", false},  // name not in the certificate
        {k.other_ca, k.ca.string(), false, "localhost", false},
        {k.other_ca, std::nullopt, true, "localhost", true},
    };
    for (const auto& c : cases) {
        tls_test::set_system_roots(c.system_roots);
        testing_support::ScopedEnv file("SSL_CERT_FILE", c.cert_file);
        auto ctx = tls::system_context(c.accept_invalid);
        ASSERT_TRUE(ctx);
        auto err = tls_test::handshake(*ctx, c.host, server.port());
        EXPECT_EQ(err.empty(), c.ok) << c.system_roots << " " << c.host << ": " << err;
    }
}

// The store is read once and shared by every verifying context; a context
// that accepts any certificate holds no roots at all.
TEST(SystemTls, VerifyingContextsShareOneStore) {
    tls_test::set_system_roots(tls_test::pki().ca);
    auto first = tls::system_context(false);
    auto second = tls::system_context(false);
    auto accepting = tls::system_context(true);
    ASSERT_TRUE(first && second && accepting);
    X509_STORE* shared = SSL_CTX_get_cert_store(first->native_handle());
    EXPECT_EQ(SSL_CTX_get_cert_store(second->native_handle()), shared);
    EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(shared)), 1);
    X509_STORE* none = SSL_CTX_get_cert_store(accepting->native_handle());
    EXPECT_NE(none, shared);
    EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(none)), 0);

    // A store read again replaces the shared one; contexts made before keep theirs.
    tls_test::set_system_roots(tls_test::pki().other_ca);
    auto third = tls::system_context(false);
    ASSERT_TRUE(third);
    EXPECT_NE(SSL_CTX_get_cert_store(third->native_handle()), shared);
    EXPECT_EQ(SSL_CTX_get_cert_store(first->native_handle()), shared);
}

TEST(SystemTls, UnreadableStoreTrustsNothing) {
    tls_test::SServer server;
    tls_test::set_system_roots_text("");
    auto ctx = tls::system_context(false);
    ASSERT_TRUE(ctx);
    EXPECT_NE(tls_test::handshake(*ctx, "localhost", server.port()), "");
    tls_test::set_system_roots(tls_test::pki().other_ca);
}

}  // namespace
