// dxq_fuzz: runs one fuzz target for a time or a number of cases, and says
// what it did on one line.
//
//   dxq_fuzz --list
//   dxq_fuzz TARGET --corpus DIR [--seconds S] [--cases N] [--seed N] [--crashes DIR] [--slow S] [--stop]
//
// The corpus folder's files run first, then mutated inputs. Faults' inputs go
// into --crashes (default: the working folder), and with --slow the
// slowest case when it took at least S seconds. Exits 0 when no case
// faulted, 1 when one did, 2 on a usage error; a crash ends the process with
// the sanitizer's or the signal's status after its input is saved.

#include <cstdlib>
#include <iostream>
#include <string>

#include "fuzz/fuzz_run.h"
#include "fuzz/fuzz_target.h"

namespace {

int usage() {
  std::cerr << "usage: dxq_fuzz --list\n"
               "       dxq_fuzz TARGET --corpus DIR [--seconds S] [--cases N] [--seed N] [--crashes DIR] [--slow S] "
               "[--stop]\n";
  return 2;
}

} // namespace

int main(int argc, char** argv) {
  using namespace virel::fuzz;
  if (argc == 2 && std::string(argv[1]) == "--list") {
    for (const auto& target : fuzz_targets()) std::cout << target.name << "\n";
    return 0;
  }
  if (argc < 2) return usage();
  const FuzzTarget* target = find_fuzz_target(argv[1]);
  if (!target) {
    std::cerr << "dxq_fuzz: no target " << argv[1] << " (--list names them)\n";
    return 2;
  }
  FuzzRunOptions options;
  std::string corpus_folder;
  try {
    for (int i = 2; i < argc; ++i) {
      const std::string argument = argv[i];
      const bool has_value = i + 1 < argc;
      if (argument == "--corpus" && has_value) {
        corpus_folder = argv[++i];
      } else if (argument == "--seconds" && has_value) {
        options.max_seconds = std::stod(argv[++i]);
      } else if (argument == "--cases" && has_value) {
        options.max_cases = std::stoull(argv[++i]);
      } else if (argument == "--seed" && has_value) {
        options.seed = std::stoull(argv[++i]);
      } else if (argument == "--crashes" && has_value) {
        options.crash_folder = argv[++i];
      } else if (argument == "--slow" && has_value) {
        options.slow_seconds = std::stod(argv[++i]);
      } else if (argument == "--stop") {
        options.stop_at_first_fault = true;
      } else {
        return usage();
      }
    }
  } catch (const std::exception&) {
    return usage();
  }
  if (corpus_folder.empty() || (options.max_cases == 0 && options.max_seconds <= 0)) return usage();
  const auto corpus = read_corpus(corpus_folder);
  if (corpus.empty()) {
    std::cerr << "dxq_fuzz: " << corpus_folder << " holds no corpus files\n";
    return 2;
  }
  const FuzzRunResult result = run_fuzz(*target, corpus, options);
  for (const auto& fault : result.faults)
    std::cerr << "fault: " << fault.what << "\n  input: " << fault.input_file.string() << "\n";
  std::cout << target->name << ": " << result.corpus_cases + result.mutated_cases << " cases (" << result.corpus_cases
            << " from the corpus), " << result.faults.size() << " faults, " << result.seconds << " s, slowest case "
            << result.slowest_seconds << " s\n";
  if (!result.slowest_input_file.empty()) std::cerr << "slowest input: " << result.slowest_input_file.string() << "\n";
  return result.faults.empty() ? 0 : 1;
}
