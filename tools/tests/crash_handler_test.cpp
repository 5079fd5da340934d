/*
 * Runs the crash handler for real: for each fault signal a forked child installs it and crashes,
 * and the parent judges what is left behind. The parent waits for the child first, then reads the
 * report folder, and last polls for the uploader's record, because the uploader may still be
 * running when the child is gone. The child leaves by its signal or by _exit, so it never returns
 * into the test framework.
 */
#include "tools/crash_handler.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/testing/temp_folder.h"
#include "tools/crash_report.h"

namespace virel {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The uploader stand-in: records its arguments, one a line, then renames
// the record into place so that a reader never sees half of it.
fs::path write_recorder(const fs::path& folder) {
  // The script finds its own folder through $0, so the record lands beside it without a path
  // having to be passed in. printf repeats its format for each argument, which gives one line per
  // argument.
  const fs::path script = folder / "uploader.sh";
  std::ofstream(script) << "#!/bin/sh\n"
                           "out=\"$(dirname \"$0\")/uploader-args\"\n"
                           "printf '%s\\n' \"$@\" > \"$out.tmp\" && mv \"$out.tmp\" \"$out\"\n";
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

void crash(int number) {
  if (number == SIGSEGV) {
    // A real fault, on a page that may not be written.
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *static_cast<volatile int*>(page) = 1;
  } else if (number == SIGABRT) {
    std::abort();
  } else {
    raise(number);
  }
}

TEST(CrashHandlerTest, EachFaultSignalWritesAReportStartsTheUploaderAndEndsByTheSignal) {
  for (const int number : kCrashSignals) {
    SCOPED_TRACE(strsignal(number));
    testing::TempFolder temp;
    const fs::path folder = temp / "crash";
    const fs::path uploader = write_recorder(temp.path());

    // The child ends without running destructors, so its copy of the temporary folder object
    // cannot clean up what the parent is about to read.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      CrashHandlerSettings settings;
      settings.crash_folder = folder;
      settings.uploader = uploader;
      settings.uploader_arguments = {"/submitcrashdumps"};
      settings.executable_name = "dxq";
      // A true result means failure here. Status 90 marks a failed installation and 91 a crash
      // that did not end the process, so the message below tells them apart.
      if (install_crash_handler(settings)) _exit(90);
      crash(number);
      _exit(91); // not reached
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), number);

    std::vector<fs::path> reports;
    for (const auto& entry : fs::directory_iterator(folder)) reports.push_back(entry.path());
    ASSERT_EQ(reports.size(), 1u);
    const fs::path report = reports[0];
    EXPECT_TRUE(is_crash_report_name(report.filename().string(), "dxq")) << report;
    // The mask drops the set-id and sticky bits, so the comparison covers just the nine access
    // bits: 0700 for the folder, 0600 for the report.
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(report).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    const std::string text = read_text(report);
    EXPECT_EQ(text.rfind("dxq crash report 1\n", 0), 0u) << text;
    EXPECT_NE(text.find("signal: " + std::to_string(number) + " "), std::string::npos) << text;
    EXPECT_NE(text.find("\nend\n"), std::string::npos);

    // The uploader runs on its own; wait for its record.
    const fs::path record = temp / "uploader-args";
    // Waits at most 400 times 25 ms, which is 10 s.
    for (int i = 0; i < 400 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_TRUE(fs::exists(record)) << "the uploader was not started";
    // The report's path follows the configured arguments as the last one.
    EXPECT_EQ(read_text(record), "/submitcrashdumps\n" + report.string() + "\n");
  }
}

TEST(CrashHandlerTest, AFolderThatCannotBeMadeInstallsNothing) {
  testing::TempFolder temp;
  // A regular file in the parent's place makes creating the folder fail for root as well, which a
  // permission bit would not.
  std::ofstream(temp / "file") << "x";
  CrashHandlerSettings settings;
  settings.crash_folder = temp / "file" / "crash";
  EXPECT_TRUE(install_crash_handler(settings));
  struct sigaction current {};
  ASSERT_EQ(sigaction(SIGSEGV, nullptr, &current), 0);
  // Looks for the handler's combination of flags rather than for the default action, so a
  // different SIGSEGV handler already in the process need not fail the test.
  EXPECT_FALSE((current.sa_flags & SA_SIGINFO) != 0 && current.sa_sigaction != nullptr &&
               (current.sa_flags & SA_RESETHAND) != 0);
}

} // namespace
} // namespace virel
