// The fuzz target's seed corpus, run through the same round-trip check in
// the ordinary test build.
#include <gtest/gtest.h>

#include <filesystem>

#include "ipc/data_fuzz_check.h"
#include "support/temp_dir.h"

namespace {

TEST(DataFuzzCorpus, EverySeedPassesTheRoundTripCheck) {
    const std::filesystem::path dir = std::filesystem::path(NIMBREL_SOURCE_DIR) / "fuzz/corpus/data_from_json";
    std::size_t seeds = 0, accepted = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        SCOPED_TRACE(entry.path().string());
        ++seeds;
        accepted += ipc::check_data_round_trip(testing_support::read_file(entry.path()));
    }
    EXPECT_GT(seeds, 0u);
    EXPECT_GT(accepted, 0u);
}

}  // namespace
