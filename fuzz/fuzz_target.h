#pragma once
// A fuzz target: one parser of outside input, fed arbitrary bytes. run must
// come back normally for every input, having turned what the parser refuses
// into the failure its contract names (an error code, false, the documented
// exception, caught inside run). Anything else is a fault of the parser: an
// exception that escapes run, a crash, or a sanitizer report.
//
// Each target has a seed corpus of real files the tool writes, checked in
// under fuzz/corpus/<name>/, and a dictionary of tokens the mutations insert
// (keys, magic values) so that mutated inputs keep reaching deep code.
//
// The table is built once, at first use; any thread may read it. Each run
// belongs to the thread that calls it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace virel::fuzz {

struct FuzzTarget {
  std::string name;
  // The cases ./test runs: enough to pass every seed through each kind of
  // mutation many times, few enough to take seconds under the sanitizers.
  uint64_t test_cases = 2000;
  // Inputs grow no larger than this.
  size_t max_size = 64 * 1024;
  std::vector<std::string> dictionary;
  void (*run)(std::string_view input) = nullptr;
};

// Every target, sorted by name.
const std::vector<FuzzTarget>& fuzz_targets();
// The target of that name, null when there is none.
const FuzzTarget* find_fuzz_target(std::string_view name);

} // namespace virel::fuzz
