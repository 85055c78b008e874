#include "net/verifier.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/log.h"
#include "support/temp_dir.h"
#include "tls_fixtures.h"

namespace {

using testing_support::ScopedEnv;

constexpr std::string_view kWarning = "native root CA certificate loading errors: ";

int loading_warnings(const vlog::Capture& capture) {
    int n = 0;
    for (const auto& m : capture.messages("vex_common::verifier"))
        if (m.starts_with(kWarning)) ++n;
    return n;
}

TEST(Verifier, BuiltInRootsAreTheEmbeddedMozillaSet) {
    std::size_t files = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/usr/share/ca-certificates/mozilla", ec))
        if (e.path().extension() == ".crt") ++files;
    if (files == 0) GTEST_SKIP() << "no Mozilla set on this machine";
    EXPECT_EQ(verifier::builtin_root_count(), files);
}

// Which roots a verifying configuration trusts: the native ones come from
// SSL_CERT_FILE / SSL_CERT_DIR when either is set, else from the system store.
TEST(Verifier, VerifyingConfigTrustsBuiltInAndNativeRoots) {
    const auto& k = tls_test::pki();
    tls_test::SServer server;
    testing_support::TempDir certdir;
    std::filesystem::copy_file(k.ca, certdir / "ca.pem");
    struct Case {
        const char* what;
        std::optional<std::string> cert_file, cert_dir;
        std::filesystem::path system_roots;
        std::string host;
        bool ok;
    } cases[] = {
        {"SSL_CERT_FILE", k.ca.string(), std::nullopt, k.other_ca, "localhost", true},
        {"SSL_CERT_FILE by address", k.ca.string(), std::nullopt, k.other_ca, "127.0.0.1", true},
        {"SSL_CERT_DIR", std::nullopt, certdir.str(), k.other_ca, "localhost", true},
        {"system store when neither is set", std::nullopt, std::nullopt, k.ca, "localhost", true},
        {"SSL_CERT_FILE replaces the system store", k.other_ca.string(), std::nullopt, k.ca, "localhost", false},
        {"untrusted", std::nullopt, std::nullopt, k.other_ca, "localhost", false},
        {"wrong name", k.ca.string(), std::nullopt, k.other_ca, "other.example", false},
    };
    for (const auto& c : cases) {
        ScopedEnv file("SSL_CERT_FILE", c.cert_file);
        ScopedEnv dir("SSL_CERT_DIR", c.cert_dir);
        tls_test::set_system_roots(c.system_roots);
        auto config = verifier::client_config(false);
        ASSERT_TRUE(config) << c.what;
        auto err = tls_test::handshake(*config, c.host, server.port());
        EXPECT_EQ(err.empty(), c.ok) << c.what << ": " << err;
    }
    tls_test::set_system_roots(k.other_ca);
}

TEST(Verifier, AcceptAnyTakesAnyCertificateAndReadsNoRoots) {
    tls_test::SServer server;
    // A broken native store would be reported if it were read.
    ScopedEnv file("SSL_CERT_FILE", tls_test::pki().broken.string());
    ScopedEnv dir("SSL_CERT_DIR", std::nullopt);
    vlog::Capture capture;
    auto config = verifier::client_config(true);
    ASSERT_TRUE(config);
    EXPECT_EQ(loading_warnings(capture), 0);
    EXPECT_EQ(tls_test::handshake(*config, "other.example", server.port()), "");
}

TEST(Verifier, LoaderErrorsAreWarnedAndTheRestIsUsed) {
    const auto& k = tls_test::pki();
    tls_test::SServer server;
    testing_support::TempDir dir;
    testing_support::write_file(dir / "mixed.pem", testing_support::read_file(k.broken) +
                                                       testing_support::read_file(k.ca));
    struct Case {
        std::string file;
        bool ok;
    } cases[] = {
        {(dir / "mixed.pem").string(), true},
        {(dir / "missing.pem").string(), false},
    };
    for (const auto& c : cases) {
        ScopedEnv env("SSL_CERT_FILE", c.file);
        ScopedEnv no_dir("SSL_CERT_DIR", std::nullopt);
        vlog::Capture capture;
        auto config = verifier::client_config(false);
        ASSERT_TRUE(config) << c.file;
        EXPECT_EQ(loading_warnings(capture), 1) << c.file;
        EXPECT_TRUE(capture.records().at(0).message.find(c.file) != std::string::npos);
        EXPECT_EQ(capture.records().at(0).level, vlog::Level::Warn);
        EXPECT_EQ(tls_test::handshake(*config, "localhost", server.port()).empty(), c.ok) << c.file;
    }
}

TEST(Verifier, NoRootAtAllIsAnError) {
    testing_support::TempDir dir;
    testing_support::write_file(dir / "empty.pem", "");
    ScopedEnv env("SSL_CERT_FILE", (dir / "empty.pem").string());
    ScopedEnv no_dir("SSL_CERT_DIR", std::nullopt);
    verifier::set_builtin_roots_for_test("");
    auto config = verifier::client_config(false);
    verifier::restore_builtin_roots_for_test();
    EXPECT_FALSE(config);
    EXPECT_TRUE(verifier::client_config(true));
}

}  // namespace
