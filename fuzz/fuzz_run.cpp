/*
 * Runs a fuzz target over each corpus entry and then over mutations of the corpus, until a fault
 * or a limit stops it. Exceptions are caught and become faults, with the input saved in the crash
 * folder. For a case that kills the process, run_case first publishes the input in dying_case,
 * from which the signal handler or the sanitizer's death callback writes it out. That state is
 * global, so a process can do only one run at a time.
 */
#include "fuzz/fuzz_run.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>

#include <boost/log/core.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/smart_ptr/make_shared.hpp>

#include "fuzz/mutator.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace virel::fuzz {
namespace {

// The 64-bit FNV-1a hash. It allocates nothing, so the signal handler can use it too. The bytes
// must be read as unsigned: a negative char would be sign-extended and flip the upper bits of the
// hash.
uint64_t fnv1a(std::string_view bytes) {
  uint64_t hash = 0xcbf29ce484222325;
  for (unsigned char c : bytes) hash = (hash ^ c) * 0x100000001b3;
  return hash;
}

// What a dying process needs to save its input: set before each case, read
// by the signal handler and the sanitizers' death callback, which may use
// async-signal-safe calls only.
struct DyingCase {
  // The pointers are borrowed, not owned: what they point to must outlive the case.
  const char* folder = nullptr;
  const char* target = nullptr;
  // Null while no case is running, and then nothing is saved.
  const char* data = nullptr;
  size_t size = 0;
  uint64_t number = 0; // of the case, from 1, corpus entries included
};
DyingCase dying_case;
bool handlers_installed = false;

// Copies by hand because snprintf is not async-signal-safe. Text that does not fit before end is
// cut off, and the caller adds the terminator.
void append(char*& out, const char* end, const char* text) {
  while (*text && out < end) *out++ = *text++;
}

void save_dying_input() {
  if (!dying_case.data || !dying_case.folder) return;
  char path[4096];
  char* out = path;
  const char* end = path + sizeof(path) - 1;
  append(out, end, dying_case.folder);
  append(out, end, "/crash-");
  append(out, end, dying_case.target);
  append(out, end, "-");
  const uint64_t hash = fnv1a({dying_case.data, dying_case.size});
  // Sixteen digits, highest first and with leading zeros, to give the same name as the %016llx in
  // crash_file_name.
  for (int shift = 60; shift >= 0 && out < end; shift -= 4) *out++ = "0123456789abcdef"[(hash >> shift) & 0xf];
  *out = '\0';
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  size_t done = 0;
  // One write may take only part of the data, so the loop goes on from where it stopped.
  while (done < dying_case.size) {
    const ssize_t n = ::write(fd, dying_case.data + done, dying_case.size - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  // "fuzz: case <n> died; its input is in <path>", for a log reader.
  char line[4096 + 64];
  char* at = line;
  const char* line_end = line + sizeof(line) - 1;
  append(at, line_end, "\nfuzz: case ");
  char digits[24];
  int count = 0;
  // Digits come out last first: 305 is gathered as 5, 0, 3 and then written backwards. The test
  // for count == 0 makes zero print as "0".
  for (uint64_t n = dying_case.number; count == 0 || n != 0; n /= 10) digits[count++] = static_cast<char>('0' + n % 10);
  while (count > 0 && at < line_end) *at++ = digits[--count];
  append(at, line_end, " died; its input is in ");
  append(at, line_end, path);
  append(at, line_end, "\n");
  [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, line, static_cast<size_t>(at - line));
  // Makes a second call do nothing, since the death callback and the SIGABRT handler can both run
  // for one death.
  dying_case.data = nullptr;
}

// After saving, the default action is restored and the signal raised again, so the process still
// ends by the signal that struck it.
void on_fatal_signal(int signal_number) {
  save_dying_input();
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

// Records are still made (and formatted) but go nowhere: the targets log a
// line for most inputs they refuse.
class DropBackend : public boost::log::sinks::basic_sink_backend<boost::log::sinks::concurrent_feeding> {
public:
  void consume(const boost::log::record_view&) {}
};

void drop_log_lines() {
  // The static adds the sink once per process, however many runs follow. With a sink registered,
  // Boost.Log no longer falls back to its default one, which prints to the console.
  static const bool dropped = [] {
    boost::log::core::get()->add_sink(boost::make_shared<boost::log::sinks::synchronous_sink<DropBackend>>());
    return true;
  }();
  (void)dropped;
}

void install_handlers() {
  if (handlers_installed) return;
  handlers_installed = true;
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers handle the memory faults and report them; their death
  // callback runs before the process ends. Taking SIGSEGV from them would
  // lose the report. An uncaught exception still ends in abort.
  __sanitizer_set_death_callback(save_dying_input);
  const int signals[] = {SIGABRT};
#else
  const int signals[] = {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL};
#endif
  for (int s : signals) {
    struct sigaction action {};
    action.sa_handler = on_fatal_signal;
    sigemptyset(&action.sa_mask);
    // The default action is back as soon as the handler starts, so the same signal arising while
    // the input is being saved ends the process instead of entering the handler again.
    action.sa_flags = SA_RESETHAND;
    sigaction(s, &action, nullptr);
  }
}

} // namespace

// Must build the same name as save_dying_input, so that an input gets one file name whether it
// throws or kills the process.
std::string crash_file_name(const std::string& target, std::string_view input) {
  char hex[17];
  std::snprintf(hex, sizeof(hex), "%016llx", static_cast<unsigned long long>(fnv1a(input)));
  return "crash-" + target + "-" + hex;
}

std::vector<std::string> read_corpus(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  std::error_code error;
  // A folder that cannot be opened gives an empty corpus, which run_fuzz refuses. Subfolders are
  // not searched.
  for (const auto& entry : std::filesystem::directory_iterator(folder, error))
    if (entry.is_regular_file()) files.push_back(entry.path());
  // The directory's own order is unspecified; sorting gives each run the same sequence of entries.
  std::sort(files.begin(), files.end());
  std::vector<std::string> corpus;
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    corpus.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return corpus;
}

FuzzRunResult run_fuzz(const FuzzTarget& target, const std::vector<std::string>& corpus,
                       const FuzzRunOptions& options) {
  if (corpus.empty()) throw std::invalid_argument("fuzz target " + target.name + " has an empty corpus");
  // Zero cases means no count limit and zero seconds no time limit, so with neither the run would
  // not end by itself.
  if (options.max_cases == 0 && options.max_seconds <= 0)
    throw std::invalid_argument("a fuzz run needs a case count or a time");
  std::filesystem::create_directories(options.crash_folder);
  const std::string folder = options.crash_folder.string();
  install_handlers();
  drop_log_lines();
  // Points into the local string above, which has to stay alive while cases run.
  dying_case.folder = folder.c_str();
  dying_case.target = target.name.c_str();

  FuzzRunResult result;
  const auto start = std::chrono::steady_clock::now();
  const auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  // One case; false when the run should stop.
  const auto run_case = [&](const std::string& input) {
    dying_case.data = input.data();
    dying_case.size = input.size();
    // The counters are raised before the call, so the second mutation after a corpus of 3 is case
    // 5.
    dying_case.number = result.corpus_cases + result.mutated_cases;
    std::optional<std::string> what;
    const auto case_start = std::chrono::steady_clock::now();
    try {
      target.run(input);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "an exception of no standard type";
    }
    // Cleared as soon as the target is done, so that a death in the bookkeeping below is not
    // blamed on this input.
    dying_case.data = nullptr;
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - case_start).count();
    // Only a new slowest case can be saved. With slow_seconds at 1, times of 0.5, 2, 1.5 and 3
    // save the second, skip the third and replace the file at the fourth.
    if (took > result.slowest_seconds) {
      result.slowest_seconds = took;
      if (options.slow_seconds > 0 && took >= options.slow_seconds) {
        std::error_code ignored;
        if (!result.slowest_input_file.empty()) std::filesystem::remove(result.slowest_input_file, ignored);
        // substr(6) drops "crash-", so "crash-json-" and its digits become "slow-json-" and the
        // same digits.
        result.slowest_input_file = options.crash_folder / ("slow-" + crash_file_name(target.name, input).substr(6));
        std::ofstream(result.slowest_input_file, std::ios::binary) << input;
      }
    }
    if (!what) return true;
    const auto file = options.crash_folder / crash_file_name(target.name, input);
    // Equal inputs share a file name and count as one fault; different inputs with the same
    // message count separately.
    const bool known = std::any_of(result.faults.begin(), result.faults.end(),
                                   [&](const FuzzFault& fault) { return fault.input_file == file; });
    if (!known) {
      std::ofstream(file, std::ios::binary) << input;
      result.faults.push_back({file, *what});
    }
    return !options.stop_at_first_fault;
  };

  for (const auto& input : corpus) {
    ++result.corpus_cases;
    if (!run_case(input)) break;
  }
  Mutator mutator(options.seed);
  // The condition also covers a fault in the corpus, whose break leaves only the loop above.
  while (result.faults.empty() || !options.stop_at_first_fault) {
    // The count limits mutations only: 10 with a corpus of 3 makes 13 cases. Time is checked
    // between cases, so a long one can overrun it.
    if (options.max_cases && result.mutated_cases >= options.max_cases) break;
    if (options.max_seconds > 0 && elapsed() >= options.max_seconds) break;
    ++result.mutated_cases;
    // The mutated input is a temporary that lives until run_case returns, long enough for
    // dying_case to point at it.
    if (!run_case(mutator.next(corpus, target.dictionary, target.max_size))) break;
  }
  // The folder string ends with this function; a null folder keeps a later signal from reading it.
  dying_case.folder = nullptr;
  result.seconds = elapsed();
  return result;
}

} // namespace virel::fuzz
