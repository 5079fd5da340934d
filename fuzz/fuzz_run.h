#pragma once
// The mutation driver: runs a target over its corpus as it stands (each
// entry once, so that every crash input kept there stays a regression
// case), then over mutated inputs until a case count or a time is reached.
//
// A fault is an exception escaping the target, or a signal or sanitizer
// report that ends the process. Each one's input is written to the crash
// folder as "crash-<target>-<16 hex digits of its hash>" before the run goes
// on (an exception) or the process ends (the rest), so that it can be added
// to the corpus. Only one run at a time per process: the handlers that save
// the input of a dying process are process-wide. The first run also gives
// the process's log a sink that drops every line (a log that has no sink of
// its own writes them all to the console).

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/fuzz_target.h"

namespace virel::fuzz {

struct FuzzRunOptions {
  uint64_t seed = 1;
  uint64_t max_cases = 0; // mutated cases after the corpus; 0: no count limit
  double max_seconds = 0; // 0: no time limit; one of the two must be set
  std::filesystem::path crash_folder = ".";
  // Stop at the first exception instead of going on.
  bool stop_at_first_fault = false;
  // A case that takes at least this long (0: none) is kept as
  // "slow-<target>-<hash>" in the crash folder: an input whose work grows
  // out of proportion to its size. Only the slowest so far is kept.
  double slow_seconds = 0;
};

struct FuzzFault {
  std::filesystem::path input_file;
  std::string what;
};

struct FuzzRunResult {
  uint64_t corpus_cases = 0;
  uint64_t mutated_cases = 0;
  double seconds = 0;
  std::vector<FuzzFault> faults;
  double slowest_seconds = 0;               // the longest one case took
  std::filesystem::path slowest_input_file; // when it reached slow_seconds
};

// The files of a corpus folder, in name order; none when it does not exist.
std::vector<std::string> read_corpus(const std::filesystem::path& folder);

// Throws std::invalid_argument for an empty corpus or no limit.
FuzzRunResult run_fuzz(const FuzzTarget& target, const std::vector<std::string>& corpus, const FuzzRunOptions& options);

// The file name a fault's input is kept under.
std::string crash_file_name(const std::string& target, std::string_view input);

} // namespace virel::fuzz
