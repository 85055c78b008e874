// Runs one fuzz target over its seed corpus in the ordinary test build, so
// the seeds keep passing the target's checks between fuzzing runs. The
// target aborts on a failed check, which fails the test.
#include <cstdint>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

TEST(FuzzCorpus, EverySeedPassesTheTargetsChecks) {
    // Every run of every target would otherwise add to the temporary folder.
    testing_support::TempDir scratch;
    testing_support::ScopedEnv tmpdir("TMPDIR", scratch.str());
    std::size_t seeds = 0;
    for (const auto& entry : std::filesystem::directory_iterator(NIMBREL_FUZZ_CORPUS)) {
        SCOPED_TRACE(entry.path().string());
        const std::string bytes = testing_support::read_file(entry.path());
        EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 0);
        ++seeds;
    }
    EXPECT_GT(seeds, 0u);
    EXPECT_TRUE(std::filesystem::is_empty(scratch.path())) << "the target left files behind";
}

}  // namespace
