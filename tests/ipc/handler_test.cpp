// The request handler in-process, where the process-level tests cannot
// reach: a request abandoned while its acknowledgement waits to be written,
// state nothing outside the process observes, and the built-in product name
// (every service test runs under a product name of its own).
#include "ipc/handler.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <gtest/gtest.h>

#include "base/log.h"
#include "common/common.h"
#include "config/options.h"
#include "rendezvous_mediator/rendezvous_mediator.h"
#include "server/audio_service/audio_service.h"
#include "server/connection/connection.h"
#include "vex_common/config/fixtures/settings_env.h"
#include "vexs_http/sync/sync.h"

namespace {

namespace asio = boost::asio;
using ipc::Data;
using namespace std::chrono_literals;

class HandlerInProcessTest : public settings_test::SettingsEnv {
protected:
    void SetUp() override {
        SettingsEnv::SetUp();
        audio_service::reset_for_test();
        rendezvous_mediator::reset_for_test();
    }
    void TearDown() override {
        audio_service::reset_for_test();
        rendezvous_mediator::reset_for_test();
        *vexs_http::sync::SYNC_FLAG().lock() = false;
        config::reset_names_for_test();
        SettingsEnv::TearDown();
    }

    // Handles the requests in turn on one connection, as a connection task
    // does, and collects the replies until `expected` have come or the
    // peer stays silent for a second.
    static std::vector<Data> replies_to(std::vector<Data> requests, std::size_t expected) {
        asio::io_context ctx(1);
        ipc::UnixSocket ours(ctx), theirs(ctx);
        asio::local::connect_pair(ours, theirs);
        std::vector<Data> replies;
        auto serve = [](ipc::IpcConnection connection, std::vector<Data> requests) -> ipc::Task<void> {
            for (auto& request : requests) co_await ipc::handle(std::move(request), connection);
        };
        auto collect = [](ipc::IpcConnection connection, std::size_t expected,
                          std::vector<Data>& out) -> ipc::Task<void> {
            while (out.size() < expected) {
                auto got = co_await connection.receive_timeout(1000);
                if (!got || !*got) co_return;
                out.push_back(std::move(**got));
            }
        };
        asio::co_spawn(ctx, serve(ipc::IpcConnection(std::move(theirs)), std::move(requests)), asio::detached);
        asio::co_spawn(ctx, collect(ipc::IpcConnection(std::move(ours)), expected, replies), asio::detached);
        ctx.run();
        return replies;
    }
};

TEST_F(HandlerInProcessTest, GuardStillComparesWhenTheRequestIsAbandonedAfterTheStore) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    // Fill the socket so the acknowledgement cannot be written.
    const std::string filler(65536, 'x');
    while (::send(fds[0], filler.data(), filler.size(), MSG_NOSIGNAL) > 0) {
    }
    vlog::Capture log;
    {
        auto ctx = std::make_unique<asio::io_context>(1);
        // The task owns its connection, as the server's connection tasks do.
        auto task = [](ipc::IpcConnection connection) -> ipc::Task<void> {
            Data request = Data::Options{std::map<std::string, std::string>{{"audio-input", "Mic"}}};
            co_await ipc::handle(std::move(request), connection);
        };
        asio::co_spawn(*ctx, task(ipc::IpcConnection(ipc::UnixSocket(*ctx, asio::local::stream_protocol(), fds[0]))),
                       asio::detached);
        ctx->run_for(200ms);
        // The change is stored and the handler waits on its acknowledgement.
        EXPECT_EQ(config::option_value("audio-input"), "Mic");
        EXPECT_EQ(audio_service::AUDIO_RESTART().load(), 0);
        ctx.reset();  // abandons the suspended request
    }
    EXPECT_EQ(audio_service::AUDIO_RESTART().load(), 1);
    EXPECT_EQ(log.messages(audio_service::kLogTarget).size(), 1u);
    ::close(fds[1]);
}

TEST_F(HandlerInProcessTest, SwitchSidesRequestTwiceKeepsOneEntryWithTheSecondUuid) {
    const std::string peer = "peer-of-the-switch-sides-test";
    const std::size_t before = connection::SWITCH_SIDES_REQUESTS().lock()->size();
    const auto replies = replies_to({Data::SwitchSidesRequest{peer}, Data::SwitchSidesRequest{peer}}, 2);
    ASSERT_EQ(replies.size(), 2u);
    const auto* first = replies[0].get_if<Data::SwitchSidesRequest>();
    const auto* second = replies[1].get_if<Data::SwitchSidesRequest>();
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->value, second->value);
    auto requests = connection::SWITCH_SIDES_REQUESTS().lock();
    EXPECT_EQ(requests->size(), before + 1);
    ASSERT_TRUE(requests->contains(peer));
    EXPECT_EQ(connection::uuid_text(requests->at(peer).second), second->value);
}

TEST_F(HandlerInProcessTest, HideCmOnlyForACustomClientOrWithTheSyncFlag) {
    struct Case {
        bool custom_name;
        bool sync_flag;
        std::optional<std::string> want;
    } cases[] = {{false, false, std::nullopt}, {false, true, "false"}, {true, false, "false"}};
    for (const auto& c : cases) {
        config::reset_names_for_test();
        if (c.custom_name) *config::PRODUCT_NAME().write() = "Custom";
        *vexs_http::sync::SYNC_FLAG().lock() = c.sync_flag;
        ASSERT_EQ(common::is_custom_client(), c.custom_name);
        const auto replies = replies_to({Data::Config{"hide_cm", std::nullopt}}, 1);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0], Data(Data::Config{"hide_cm", c.want})) << c.custom_name << c.sync_flag;
    }
}

}  // namespace
