// Every target over its checked-in corpus (seeds and the inputs of faults
// found before, kept as regression cases) and a fixed run of mutated inputs.
// A fault's input is kept in the build tree's fuzz/crashes folder.

#include <gtest/gtest.h>

#include <filesystem>

#include "fuzz/fuzz_run.h"
#include "fuzz/fuzz_target.h"

namespace virel::fuzz {
namespace {

class FuzzTargetTest : public ::testing::TestWithParam<FuzzTarget> {};

TEST_P(FuzzTargetTest, SurvivesItsCorpusAndMutations) {
  const FuzzTarget& target = GetParam();
  const auto corpus = read_corpus(std::filesystem::path(DXQ_SOURCE_DIR) / "fuzz" / "corpus" / target.name);
  ASSERT_FALSE(corpus.empty()) << "fuzz/corpus/" << target.name << " holds no seeds";
  FuzzRunOptions options;
  options.seed = 1;
  options.max_cases = target.test_cases;
  options.crash_folder = std::filesystem::path(DXQ_BINARY_DIR) / "fuzz" / "crashes";
  const FuzzRunResult result = run_fuzz(target, corpus, options);
  EXPECT_EQ(result.corpus_cases, corpus.size());
  EXPECT_EQ(result.mutated_cases, target.test_cases);
  for (const auto& fault : result.faults) ADD_FAILURE() << fault.what << "\n  input: " << fault.input_file.string();
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzTargetTest, ::testing::ValuesIn(fuzz_targets()),
                         [](const auto& info) { return info.param.name; });

} // namespace
} // namespace virel::fuzz
