// The request handler in-process, where the process-level tests cannot
// reach: a request abandoned while its acknowledgement waits to be written.
#include "ipc/handler.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/log.h"
#include "config/options.h"
#include "rendezvous_mediator/rendezvous_mediator.h"
#include "server/audio_service/audio_service.h"
#include "vex_common/config/fixtures/settings_env.h"

namespace {

namespace asio = boost::asio;
using ipc::Data;
using namespace std::chrono_literals;

class HandlerAbandonTest : public settings_test::SettingsEnv {
protected:
    void SetUp() override {
        SettingsEnv::SetUp();
        audio_service::reset_for_test();
        rendezvous_mediator::reset_for_test();
    }
    void TearDown() override {
        audio_service::reset_for_test();
        rendezvous_mediator::reset_for_test();
        SettingsEnv::TearDown();
    }
};

TEST_F(HandlerAbandonTest, GuardStillComparesWhenTheRequestIsAbandonedAfterTheStore) {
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

}  // namespace
