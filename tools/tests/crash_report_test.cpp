/*
 * Checks crash reports by reading them back and comparing them with facts gathered independently:
 * this process's own memory map, readelf's build ids and the file system. Reports are made on
 * request in this process and from a signal handler in forked children, then go through
 * parse_report into a Report that the tests examine. Comparing addresses from a child works
 * because fork keeps the parent's memory layout. The stack checks expect the tests to run on the
 * main thread.
 */
#include "tools/crash_report.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/logging.h"
#include "platform/testing/temp_folder.h"

namespace virel {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

// The range is half open, as in the kernel's list: end is the first address after the mapping.
struct Mapping {
  std::uint64_t start = 0, end = 0;
  std::string perms, path;
  bool contains(std::uint64_t address) const { return address >= start && address < end; }
};

// /proc/self/maps read here, apart from the writer.
std::vector<Mapping> own_mappings() {
  // A line such as "1000-2000 r-xp 0 08:01 42 /bin/x" gives start 0x1000, end 0x2000, perms "r-xp"
  // and path "/bin/x". The rest of the line is taken as the path, so spaces in it survive; an
  // anonymous mapping leaves the path empty.
  std::vector<Mapping> result;
  std::ifstream in("/proc/self/maps");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string range, perms, offset, dev, inode, path;
    fields >> range >> perms >> offset >> dev >> inode;
    std::getline(fields >> std::ws, path);
    const auto dash = range.find('-');
    result.push_back({std::stoull(range.substr(0, dash), nullptr, 16), std::stoull(range.substr(dash + 1), nullptr, 16),
                      perms, path});
  }
  return result;
}

// The result points into the vector passed in, so that vector must outlive it and stay unchanged.
// Null means that the address lies in no mapping.
const Mapping* mapping_of(const std::vector<Mapping>& mappings, std::uint64_t address) {
  for (const auto& m : mappings)
    if (m.contains(address)) return &m;
  return nullptr;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Report {
  std::map<std::string, std::string> items; // the single-valued lines
  std::vector<std::uint64_t> frames;
  std::vector<std::string> mappings;
  bool ended = false;
};

// Failures are recorded with EXPECT, so parsing carries on and the caller still gets whatever
// could be read. If a single-valued key occurs twice, the later value wins.
Report parse_report(const std::string& text) {
  Report report;
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "dxq crash report 1");
  while (std::getline(in, line)) {
    if (line == "end") {
      report.ended = true;
      continue;
    }
    // The split is at the first ": ", so a value may contain that text again. The check is
    // followed by a continue because a line without the separator has no key to store.
    const auto colon = line.find(": ");
    EXPECT_NE(colon, std::string::npos) << line;
    if (colon == std::string::npos) continue;
    const std::string key = line.substr(0, colon), value = line.substr(colon + 2);
    if (key == "frame")
      report.frames.push_back(std::stoull(value, nullptr, 16));
    else if (key == "mapping")
      report.mappings.push_back(value);
    else
      report.items[key] = value;
  }
  return report;
}

// A missing key fails the test and yields 0, an address that normally lies in no mapping, so a
// caller's following lookup fails too instead of throwing.
std::uint64_t hex_item(const Report& report, const std::string& key) {
  const auto it = report.items.find(key);
  EXPECT_NE(it, report.items.end()) << key;
  return it == report.items.end() ? 0 : std::stoull(it->second, nullptr, 16);
}

// The build id as Debian's readelf prints it, "" when it shows none.
std::string readelf_build_id(const std::string& path) {
  // The quotes keep a path with spaces in one piece. Error output is dropped, so a file that
  // readelf cannot open simply gives an empty id.
  const std::string command = "readelf -n '" + path + "' 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  std::string output;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  ::pclose(pipe);
  const auto at = output.find("Build ID: ");
  if (at == std::string::npos) return {};
  // The label "Build ID: " is ten characters long, so the id starts at at + 10 and runs to the end
  // of that line.
  return output.substr(at + 10, output.find('\n', at) - at - 10);
}

std::string executable_path() { return fs::read_symlink("/proc/self/exe").string(); }

// lstat looks at a link itself and not at its target. The mask keeps the set-id and sticky bits,
// so a match with 0600 also proves that none of them is set.
mode_t mode_of(const fs::path& path) {
  struct stat status;
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

// The executable mappings of a report against this process's own list, each
// with the build id readelf finds in its file.
void expect_mappings_match(const Report& report, const std::vector<Mapping>& mappings) {
  // Both lists are compared index by index, so the report must keep the kernel's ascending address
  // order and leave no executable mapping out.
  std::vector<std::string> expected;
  for (const auto& m : mappings) {
    // The third permission character is the execute flag: "r-xp" is kept and "rw-p" is skipped.
    if (m.perms.size() < 3 || m.perms[2] != 'x') continue;
    std::ostringstream range;
    // The report must write its ranges the same way: lower-case hexadecimal, no prefix and no
    // padding, as in "1000-2000".
    range << std::hex << m.start << "-" << m.end;
    expected.push_back(range.str());
  }
  // A fatal check, because the loop below indexes the report's list by the length of the expected
  // one.
  ASSERT_EQ(report.mappings.size(), expected.size());
  bool saw_executable = false, saw_libc = false;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const std::string& line = report.mappings[i];
    EXPECT_EQ(line.substr(0, line.find(' ')), expected[i]) << line;
    // Mappings without a file path, such as "[vdso]", have no build id to look up, so just their
    // range is compared.
    const auto slash = line.find(" /");
    if (slash == std::string::npos) continue;
    const auto id_at = line.find(" build-id ");
    // In "1000-2000 /bin/x build-id ab" the slash match is at 9 and the id match at 16, so the
    // path is the 6 characters from 10, "/bin/x". The id starts ten characters after its match,
    // giving "ab".
    const std::string path = line.substr(slash + 1, id_at == std::string::npos ? std::string::npos : id_at - slash - 1);
    const std::string id = id_at == std::string::npos ? "" : line.substr(id_at + 10);
    EXPECT_EQ(id, readelf_build_id(path)) << line;
    // Two empty ids also compare equal above, so the flags demand a real id at least for this
    // executable and for libc. Without them a writer that found no ids could pass wherever readelf
    // shows none.
    saw_executable |= path == executable_path() && !id.empty();
    saw_libc |= fs::path(path).filename().string().starts_with("libc.so") && !id.empty();
  }
  EXPECT_TRUE(saw_executable);
  EXPECT_TRUE(saw_libc);
}

// Kept out of line so that the request comes from a function of its own in this executable's code.
[[gnu::noinline]] bool write_here(const std::string& path) { return write_minidump(path, true, nullptr); }

TEST(WriteMinidumpTest, ReportOnRequestDescribesTheCallingThreadAndItsMappings) {
  TempFolder folder;
  const fs::path path = folder / "dxq_dmp_1734790000";
  ASSERT_TRUE(write_here(path.string()));
  // Read after the report was written. The comparison holds only while no library is loaded or
  // unloaded between the two.
  const auto mappings = own_mappings();

  EXPECT_EQ(mode_of(path), 0600u);
  const Report report = parse_report(read_text(path));
  EXPECT_TRUE(report.ended);
  EXPECT_EQ(report.items.at("version"), get_app_version());
  EXPECT_EQ(report.items.at("pid"), std::to_string(::getpid()));
  // The space after the number matters: without it thread 12 would also match a report of thread
  // 123.
  EXPECT_TRUE(report.items.at("thread").starts_with(std::to_string(::syscall(SYS_gettid)) + " "))
      << report.items.at("thread");
  // With no signal passed in, the report must leave these lines out rather than write empty or
  // zero values.
  EXPECT_EQ(report.items.count("signal"), 0u);
  EXPECT_EQ(report.items.count("fault address"), 0u);

  // The pointers are those of the caller: code of this binary, this thread's stack.
  const std::uint64_t ip = hex_item(report, "instruction pointer");
  const Mapping* code = mapping_of(mappings, ip);
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(code->path, executable_path());
  const Mapping* stack = mapping_of(mappings, hex_item(report, "stack pointer"));
  ASSERT_NE(stack, nullptr);
  // The kernel gives the name "[stack]" to the main thread's stack, so this check would fail on
  // another thread.
  EXPECT_EQ(stack->path, "[stack]");
  ASSERT_GE(report.frames.size(), 3u);
  // The instruction pointer and the first frame must be the same address, so the trace starts at
  // the reported place and not inside the writer.
  EXPECT_EQ(report.frames.front(), ip);
  for (const auto frame : report.frames) {
    const Mapping* m = mapping_of(mappings, frame);
    ASSERT_NE(m, nullptr) << std::hex << frame;
    // A return address must point into executable memory; a frame elsewhere would mean that the
    // unwinder went astray.
    EXPECT_EQ(m->perms[2], 'x');
  }
  expect_mappings_match(report, mappings);
}

TEST(WriteMinidumpTest, ReplacesAFileButNotThroughALinkOrIntoAMissingFolder) {
  TempFolder folder;
  // An older file of wider mode is replaced and narrowed.
  const fs::path old_file = folder / "old.dmp";
  std::ofstream(old_file) << "stale contents that are longer than nothing";
  fs::permissions(old_file, fs::perms(0644));
  ASSERT_TRUE(write_minidump(old_file.string(), false, nullptr));
  // The mode must be narrowed even though the file already existed, since a mode given when
  // opening a file applies just to newly created ones.
  EXPECT_EQ(mode_of(old_file), 0600u);
  EXPECT_TRUE(read_text(old_file).starts_with("dxq crash report 1\n"));

  // A link planted at the name is not followed.
  const fs::path target = folder / "target";
  std::ofstream(target) << "keep";
  const fs::path link = folder / "link.dmp";
  fs::create_symlink(target, link);
  EXPECT_FALSE(write_minidump(link.string(), false, nullptr));
  EXPECT_EQ(read_text(target), "keep");

  // write_minidump does not create parent folders, unlike CrashReportFolder::open, which the
  // folder test below relies on for that.
  EXPECT_FALSE(write_minidump((folder / "missing" / "x.dmp").string(), false, nullptr));
  EXPECT_FALSE(fs::exists(folder / "missing"));
}

// The whole name has to match, so text before or after it, a folder part, a sign or another letter
// case is refused. "dxq_1.dmp.vrdxqsignal" matters because the uploader's payloads lie in the same
// folder and must not pass for reports.
TEST(CrashReportNameTest, OnlyExecutableUnderscoreDigitsDmp) {
  const struct {
    const char* name;
    bool accepted;
  } cases[] = {
      {"dxq_1734790000.dmp", true}, {"dxq_1.dmp", true},  {"dxq_.dmp", false},      {"dxq_12a.dmp", false},
      {"dxq_-1.dmp", false},        {"dxq_1.DMP", false}, {"dxq_1.dmp.zip", false}, {"dxq_1.dmp.vrdxqsignal", false},
      {"other_1.dmp", false},       {"dxq1.dmp", false},  {"../dxq_1.dmp", false},  {"dxq_1.dmp/", false},
      {"xdxq_1.dmp", false},        {"dxq", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_crash_report_name(c.name, "dxq"), c.accepted) << c.name;
  // An empty executable name matches nothing, although "_1.dmp" would otherwise fit the pattern.
  EXPECT_FALSE(is_crash_report_name("_1.dmp", ""));
}

TEST(CrashReportFolderTest, OpensAPrivateFolderAndRefusesALink) {
  TempFolder temp;
  std::error_code error;
  // Made with its parents, 0700.
  auto made = CrashReportFolder::open(temp / "a" / "crash", error, "dxq", "1.2.3.4");
  ASSERT_TRUE(made) << error.message();
  EXPECT_EQ(mode_of(temp / "a" / "crash"), 0700u);

  // An existing folder of ours is narrowed.
  fs::create_directory(temp / "wide");
  fs::permissions(temp / "wide", fs::perms(0755));
  ASSERT_TRUE(CrashReportFolder::open(temp / "wide", error, "dxq", "1")) << error.message();
  EXPECT_EQ(mode_of(temp / "wide"), 0700u);

  // A link at the folder's name would send reports elsewhere.
  fs::create_directory(temp / "elsewhere");
  fs::create_directory_symlink(temp / "elsewhere", temp / "linked");
  EXPECT_FALSE(CrashReportFolder::open(temp / "linked", error, "dxq", "1"));
  EXPECT_TRUE(error);

  // The name becomes part of the report's file name, so one with a slash would point into another
  // folder.
  EXPECT_FALSE(CrashReportFolder::open(temp / "x", error, "a/b", "1"));
  EXPECT_EQ(error, std::errc::invalid_argument);
  // A name of exactly kNameCapacity characters is already too long, so the longest accepted one is
  // shorter than the constant.
  EXPECT_FALSE(CrashReportFolder::open(temp / "x", error, std::string(CrashReportFolder::kNameCapacity, 'n'), "1"));
  EXPECT_EQ(error, std::errc::invalid_argument);

  // Too little room for the path: nothing is written.
  char small[8];
  // write_report returns 0 or an error number. Eight bytes cannot hold the path, and this must be
  // noticed before a file is created, as the empty folder shows.
  EXPECT_EQ(made->write_report(nullptr, small, sizeof small), ERANGE);
  EXPECT_TRUE(fs::is_empty(temp / "a" / "crash"));

  // The default name is the executable's.
  auto named = CrashReportFolder::open(temp / "n", error);
  ASSERT_TRUE(named) << error.message();
  EXPECT_EQ(named->executable_name(), fs::path(executable_path()).filename().string());
}

// The child's crash set-up, as a crash handler would have it.
const CrashReportFolder* g_folder = nullptr;
// Static storage, so the crashing child needs no allocation for its signal stack. It lies outside
// "[stack]", which lets the test tell the handler's stack pointer from the interrupted one.
alignas(16) char g_alternate_stack[64 * 1024];

// The number, info and context are handed on as they came, since the interrupted registers can be
// had only from the context. Status 3 marks a report that could not be written.
void on_fault(int number, siginfo_t* info, void* context) {
  const CrashSignal signal{number, info, context};
  char path[CrashReportFolder::kPathCapacity];
  if (g_folder->write_report(&signal, path, sizeof path) != 0) _exit(3);
  // SA_RESETHAND restored the default action: returning re-runs the fault
  // (or, for abort, glibc raises again) and the process ends by the signal.
}

enum class Fault { no_access_page, past_end_of_file, abort_call, trap };

// The access goes through a volatile pointer, so the compiler may not drop the read although its
// value is unused.
[[gnu::noinline]] void cause(Fault fault, volatile char* address) {
  switch (fault) {
    case Fault::no_access_page:
    case Fault::past_end_of_file: (void)*address; break;
    case Fault::abort_call: std::abort();
    case Fault::trap: __builtin_trap();
  }
}

TEST(CrashReportFolderTest, SignalReportsInAChildThatCrashes) {
  TempFolder temp;
  // A page that may not be read, and a file mapping beyond the file's end.
  void* no_access = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(no_access, MAP_FAILED);
  const fs::path empty_file = temp / "empty";
  // Creates the file with length zero. The page mapped from it below then lies wholly beyond the
  // file's end, and touching it raises SIGBUS instead of SIGSEGV.
  std::ofstream(empty_file).flush();
  const int empty_fd = ::open(empty_file.c_str(), O_RDONLY);
  void* past_end = ::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, empty_fd, 0);
  ASSERT_NE(past_end, MAP_FAILED);

  // Each row pairs a fault with the signal and si_code expected in the report. The offset of 16 in
  // the SIGBUS row shows that the exact address is reported and not the start of the page.
  // SI_TKILL is expected for abort because glibc sends that signal to its own thread.
  const struct {
    const char* what;
    Fault fault;
    char* address;
    int signal;
    int code;
  } cases[] = {
      {"read of a page without access", Fault::no_access_page, static_cast<char*>(no_access), SIGSEGV, SEGV_ACCERR},
      {"read past a mapped file's end", Fault::past_end_of_file, static_cast<char*>(past_end) + 16, SIGBUS, BUS_ADRERR},
      {"abort", Fault::abort_call, nullptr, SIGABRT, SI_TKILL},
      {"trap instruction", Fault::trap, nullptr, SIGILL, ILL_ILLOPN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path crash = temp / ("crash-" + std::to_string(static_cast<int>(c.fault)));
    std::error_code error;
    // Opened before the fork, so the child's handler finds the folder ready and has just the
    // report left to write.
    const auto folder = CrashReportFolder::open(crash, error, "dxq", "9.8.7.6");
    ASSERT_TRUE(folder) << error.message();
    const std::time_t before = std::time(nullptr);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The handler has no parameter for its own data, so the folder reaches it through this
      // global, which must be set before the fault. It is set in the child alone; the parent's
      // copy stays null.
      g_folder = &*folder;
      stack_t alternate{};
      alternate.ss_sp = g_alternate_stack;
      alternate.ss_size = sizeof g_alternate_stack;
      struct sigaction action {};
      action.sa_sigaction = on_fault;
      action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
      // Status 4 means that the set-up failed and 5 that the fault did not end the child; with the
      // handler's 3, the parent's message names the failing step.
      if (::sigaltstack(&alternate, nullptr) != 0 || ::sigaction(c.signal, &action, nullptr) != 0) _exit(4);
      cause(c.fault, c.address);
      _exit(5);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    EXPECT_EQ(WTERMSIG(status), c.signal);
    const std::time_t after = std::time(nullptr);

    // One report, named after the executable and the time, private.
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(crash)) files.push_back(entry.path());
    ASSERT_EQ(files.size(), 1u);
    const std::string name = files[0].filename().string();
    EXPECT_TRUE(is_crash_report_name(name, "dxq")) << name;
    // The digits start after the four characters of "dxq_", and stoll stops at the dot:
    // "dxq_1734790000.dmp" gives 1734790000. The stamp has whole seconds, as do the two bounds, so
    // equality is allowed on both sides.
    const std::time_t seconds = std::stoll(name.substr(4));
    EXPECT_GE(seconds, before);
    EXPECT_LE(seconds, after);
    EXPECT_EQ(mode_of(files[0]), 0600u);

    const Report report = parse_report(read_text(files[0]));
    EXPECT_TRUE(report.ended);
    EXPECT_EQ(report.items.at("version"), "9.8.7.6");
    EXPECT_EQ(report.items.at("pid"), std::to_string(child));
    // A forked child starts with a single thread, whose id equals the process id.
    EXPECT_TRUE(report.items.at("thread").starts_with(std::to_string(child) + " "));
    EXPECT_EQ(report.items.at("signal").substr(0, report.items.at("signal").find(' ')), std::to_string(c.signal));
    EXPECT_EQ(report.items.at("code"), std::to_string(c.code));

    // The child had this process's layout: its pointers are checked against ours.
    const auto mappings = own_mappings();
    const std::uint64_t ip = hex_item(report, "instruction pointer");
    const Mapping* stack = mapping_of(mappings, hex_item(report, "stack pointer"));
    ASSERT_NE(stack, nullptr);
    EXPECT_EQ(stack->path, "[stack]"); // the interrupted stack, not the handler's
    // For a memory fault the address is the one touched, and for the trap it is the instruction
    // itself. An abort is a sent signal without a fault address, so the line has to be absent.
    if (c.address != nullptr)
      EXPECT_EQ(hex_item(report, "fault address"), reinterpret_cast<std::uintptr_t>(c.address));
    else if (c.signal == SIGILL)
      EXPECT_EQ(hex_item(report, "fault address"), ip);
    else
      EXPECT_EQ(report.items.count("fault address"), 0u);
    // Abort is left out because its signal is raised inside libc, so the instruction pointer is
    // not in this executable.
    if (c.signal != SIGABRT) {
      const Mapping* code = mapping_of(mappings, ip);
      ASSERT_NE(code, nullptr);
      EXPECT_EQ(code->path, executable_path());
    }

    // The unwinder got through the signal frame: the frames start at the
    // fault and reach this test's code, which the handler's frames are not.
    ASSERT_GE(report.frames.size(), 2u);
    EXPECT_EQ(report.frames.front(), ip);
    bool reached_test_code = false;
    for (const auto frame : report.frames) {
      const Mapping* m = mapping_of(mappings, frame);
      // One frame in this executable is enough; others may lie in libc or in the start-up code.
      // For abort this proves that the trace leads from libc back to the caller.
      reached_test_code |= m != nullptr && m->path == executable_path();
    }
    EXPECT_TRUE(reached_test_code);
    expect_mappings_match(report, mappings);
  }
  ::munmap(no_access, 4096);
  ::munmap(past_end, 4096);
  ::close(empty_fd);
}

} // namespace
} // namespace virel
