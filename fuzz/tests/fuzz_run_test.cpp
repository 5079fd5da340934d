// The mutation driver: a run is the same run for the same seed, inputs keep
// to their size limit, the corpus runs first as it stands, and a fault's
// input is kept whether the fault is an exception or the process's end.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz/fuzz_run.h"
#include "fuzz/mutator.h"
#include "platform/testing/temp_folder.h"

namespace virel::fuzz {
namespace {

// The second entry needs its explicit length, as a plain C string would end at its first zero
// byte.
const std::vector<std::string> kCorpus = {"{\"size\": 1024, \"name\": \"disk\"}", std::string("\x01\x00\x00\x10", 4),
                                          "plain text 12345"};
// "<boom>" is the word the planted targets fail on. No entry of kCorpus holds it, so with that
// corpus a fault can come only from a mutated input.
const std::vector<std::string> kDictionary = {"<boom>", "\"partitions\":"};

// A new Mutator for each call makes the list depend on the arguments alone, which the comparison
// of equal seeds rests on.
std::vector<std::string> inputs_of(uint64_t seed, int count, size_t max_size) {
  Mutator mutator(seed);
  std::vector<std::string> inputs;
  for (int i = 0; i < count; ++i) inputs.push_back(mutator.next(kCorpus, kDictionary, max_size));
  return inputs;
}

TEST(MutatorTest, TheSameSeedMakesTheSameInputsAndAnotherOthers) {
  const auto first = inputs_of(7, 500, 4096);
  EXPECT_EQ(first, inputs_of(7, 500, 4096));
  EXPECT_NE(first, inputs_of(8, 500, 4096));
  // Mutated, not copied: most inputs differ from every corpus entry.
  int copies = 0;
  // The comparison adds 1 for an input equal to some corpus entry, so the limit below allows fewer
  // than 50 copies in 500, under a tenth.
  for (const auto& input : first) copies += std::find(kCorpus.begin(), kCorpus.end(), input) != kCorpus.end();
  EXPECT_LT(copies, 50);
}

TEST(MutatorTest, InputsKeepToTheSizeLimit) {
  // At limit 4 two corpus entries (30 and 16 bytes) and both dictionary words (6 and 13 bytes) are
  // already too long, so copying or inserting one whole would break the limit.
  for (size_t max_size : {size_t{4}, size_t{16}, size_t{40}, size_t{1000}}) {
    for (const auto& input : inputs_of(3, 2000, max_size)) ASSERT_LE(input.size(), max_size) << "limit " << max_size;
  }
}

// Binary mode keeps the bytes as they were saved. A file that can't be opened reads as an empty
// string, which then fails the callers' checks for "<boom>".
std::string file_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Shared by the tests that use recording_target, and it grows with each call, so a test that looks
// at it must clear it first.
std::vector<std::string> seen;

void recording_target(std::string_view input) {
  // Recorded before the throw, so that a faulting input also counts as seen.
  seen.emplace_back(input);
  if (input.find("<boom>") != std::string_view::npos) throw std::runtime_error("planted fault");
}

void aborting_target(std::string_view input) {
  if (input.find("<boom>") != std::string_view::npos) std::abort();
}

// A run of that many mutated cases that keeps its faults' inputs in folder.
FuzzRunOptions options_of(uint64_t cases, const std::filesystem::path& folder) {
  FuzzRunOptions options;
  options.max_cases = cases;
  options.crash_folder = folder;
  return options;
}

// The name given here becomes part of what crash_file_name is asked for, so the tests must pass
// the same "planted" to it.
FuzzTarget target_of(void (*run)(std::string_view)) {
  FuzzTarget target;
  target.name = "planted";
  target.dictionary = kDictionary;
  target.max_size = 4096;
  target.run = run;
  return target;
}

TEST(FuzzRunTest, RunsTheCorpusFirstThenFindsAndKeepsAThrowingInput) {
  const virel::testing::TempFolder temp("fuzz-");
  const auto folder = temp.path();
  seen.clear();
  const FuzzRunResult result = run_fuzz(target_of(recording_target), kCorpus, options_of(3000, folder));

  // An assertion that ends the test, because the range built next would run past the end of a
  // shorter list.
  ASSERT_GE(seen.size(), kCorpus.size());
  EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + kCorpus.size()), kCorpus);
  EXPECT_EQ(result.corpus_cases, kCorpus.size());
  EXPECT_EQ(result.mutated_cases, 3000u);
  // Without this the loop below would pass with nothing to check.
  ASSERT_FALSE(result.faults.empty());
  for (const auto& fault : result.faults) {
    EXPECT_EQ(fault.what, "planted fault");
    // The saved file, not the result, is read back, so the input on disk must itself hold the
    // faulting word and match its own file name.
    const std::string input = file_text(fault.input_file);
    EXPECT_NE(input.find("<boom>"), std::string::npos) << input;
    EXPECT_EQ(fault.input_file.filename(), crash_file_name("planted", input));
  }
}

TEST(FuzzRunTest, StopsAtTheFirstFaultWhenAsked) {
  const virel::testing::TempFolder temp("fuzz-");
  const auto folder = temp.path();
  FuzzRunOptions options = options_of(3000, folder);
  options.stop_at_first_fault = true;
  const FuzzRunResult result = run_fuzz(target_of(recording_target), kCorpus, options);
  ASSERT_EQ(result.faults.size(), 1u);
  // Fewer than the 3000 allowed cases shows that the run ended early, not just that one fault was
  // reported.
  EXPECT_LT(result.mutated_cases, 3000u);
}

TEST(FuzzRunTest, AFaultOfTheCorpusItselfIsFound) {
  const virel::testing::TempFolder temp("fuzz-");
  const auto& folder = temp.path();
  const std::vector<std::string> corpus = {"fine", "kept <boom> case"};
  // The one mutated case may fault too, so the test doesn't count faults. The corpus runs first,
  // which makes the front one the corpus entry's.
  const FuzzRunResult result = run_fuzz(target_of(recording_target), corpus, options_of(1, folder));
  ASSERT_FALSE(result.faults.empty());
  EXPECT_EQ(file_text(result.faults.front().input_file), "kept <boom> case");
}

TEST(FuzzRunTest, ADyingProcessKeepsTheInputThatKilledIt) {
  const virel::testing::TempFolder temp("fuzz-");
  const auto folder = temp.path();
  // A forked child without a fresh start, so that it writes into this
  // test's folder.
  GTEST_FLAG_SET(death_test_style, "fast");
  // The run happens in a child process, and the exit with 0 is reached only if no input aborted
  // it. That is not a death by SIGABRT, so the expectation then fails.
  EXPECT_EXIT(
      {
        (void)run_fuzz(target_of(aborting_target), kCorpus, options_of(3000, folder));
        std::exit(0);
      },
      ::testing::KilledBySignal(SIGABRT), "fuzz: case [0-9]+ died; its input is in ");
  std::vector<std::filesystem::path> kept;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) kept.push_back(entry.path());
  // The child dies at its first fault, so exactly one input may be left. The parent can look for
  // it because the folder outlives the child.
  ASSERT_EQ(kept.size(), 1u);
  const std::string input = file_text(kept.front());
  EXPECT_NE(input.find("<boom>"), std::string::npos) << input;
  EXPECT_EQ(kept.front().filename(), crash_file_name("planted", input));
}

TEST(FuzzRunTest, RefusesAnEmptyCorpusAndARunWithoutLimit) {
  FuzzRunOptions options;
  options.max_cases = 1;
  // A case limit is set here, so the empty corpus is the only reason to refuse. The next line
  // turns this round, with a good corpus and default options.
  EXPECT_THROW(run_fuzz(target_of(recording_target), {}, options), std::invalid_argument);
  EXPECT_THROW(run_fuzz(target_of(recording_target), kCorpus, FuzzRunOptions{}), std::invalid_argument);
}

} // namespace
} // namespace virel::fuzz
