// Drives the configuration's process-wide records from several threads at
// once, through the public operations that take their locks in the documented
// orders (CONFIG then CONFIG2, CONFIG then KEY_PAIR_CACHE, CONFIG2 then
// SERVER_LATENCIES) and the first calls of machine_uid. Under ThreadSanitizer
// a data race or a lock-order inversion among them fails the run; everywhere
// the records must end consistent.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "config/config2.h"
#include "config/options.h"
#include "config/passwords.h"
#include "config/password_security.h"
#include "config/rendezvous_servers.h"
#include "fixtures/identity_env.h"

namespace {

using namespace identity_test;

class LockOrder : public IdentityEnv {};

TEST_F(LockOrder, ConcurrentStoresKeepTheRecordsConsistent) {
    allow_hostname_as_id();
    // The first calls of machine_uid race each other: a slow reader makes
    // them overlap.
    auto slow = fixed_uid_source();
    slow.read = [inner = slow.read] {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return inner();
    };
    password_security::reset_machine_uid_for_tests(slow);
    config::reset_config_for_tests();
    config::reset_config2_for_tests();
    config::reset_server_latencies();

    constexpr int kThreads = 6;
    constexpr int kRounds = 25;
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &ready] {
            ready.fetch_add(1);
            while (ready.load() < kThreads) std::this_thread::yield();
            for (int i = 0; i < kRounds; ++i) {
                const std::string n = std::to_string(t * 1000 + i);
                switch ((t + i) % 6) {
                    case 0:  // CONFIG, then the sealing key (KEY_PAIR_CACHE)
                        config::store_permanent_password("pw" + n);
                        (void)config::permanent_password();
                        break;
                    case 1:
                        (void)config::key_pair();
                        config::store_key_confirmed(i % 2 == 0);
                        break;
                    case 2:  // CONFIG2, sealed with the machine key
                        config::store_unlock_pin("12" + n);
                        (void)config::unlock_pin();
                        break;
                    case 3:  // CONFIG2, then SERVER_LATENCIES
                        config::record_server_latency("rs" + std::to_string(i % 3) + ".test:21116", 10 + t);
                        (void)config::max_server_latency();
                        (void)config::rendezvous_server();
                        break;
                    case 4:
                        config::store_option("k" + std::to_string(t), n);
                        config::store_nat_type(i % 3);
                        (void)config::option_value("k0");
                        break;
                    default:
                        (void)password_security::machine_uid();
                        config::store_salt("salt" + n);
                        (void)config::config_snapshot();
                        (void)config::config2_snapshot();
                        break;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();

    // What is in memory is what a fresh load reads back: each store wrote
    // the record it left in memory.
    const auto pair = config::key_pair();
    const auto password = config::permanent_password();
    const auto pin = config::unlock_pin();
    const auto salt = config::salt();
    const auto options = config::all_options();
    const auto nat = config::nat_type();
    config::reset_config_for_tests();
    config::reset_config2_for_tests();
    EXPECT_EQ(config::key_pair(), pair);
    EXPECT_EQ(config::permanent_password(), password);
    EXPECT_EQ(config::unlock_pin(), pin);
    EXPECT_EQ(config::salt(), salt);
    EXPECT_EQ(config::all_options(), options);
    EXPECT_EQ(config::nat_type(), nat);
    EXPECT_EQ(password_security::machine_uid(), password_security::machine_uid());
}

}  // namespace
