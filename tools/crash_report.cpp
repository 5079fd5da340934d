/*
 * Writes a plain-text crash report: the signal, the code position, the stack frames and the
 * executable mappings with their build ids. write_minidump takes any path and may allocate, while
 * CrashReportFolder splits the job: open checks and prepares everything beforehand, and
 * write_report then works from fixed buffers and an open folder descriptor. Both create the file
 * with open_report and pass it to fill_report, which collects the frames and lets write_report_to
 * format them through a ReportText. A write error travels back as an errno value, and the partial
 * file is then removed.
 */
#include "tools/crash_report.h"

#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/logging.h"
#include "common/unique_fd.h"

namespace virel {
namespace {

namespace fs = std::filesystem;

// Everything below the public functions runs inside a signal handler: no
// allocation, no exceptions, no locks; buffers live on the caller's stack.

// Buffers the report's text and hands it to write(2) in large pieces; the
// first failure sticks and ends all further writing.
class ReportText {
public:
  explicit ReportText(int fd) noexcept : fd_(fd) {}

  // Splits text over buffer borders: with 4090 bytes held, a 10-byte string puts 6 in, flushes,
  // then stores the other 4. After a failure the text is dropped.
  void text(std::string_view s) noexcept {
    while (!s.empty() && error_ == 0) {
      if (length_ == sizeof buffer_) flush();
      const std::size_t n = std::min(s.size(), sizeof buffer_ - length_);
      std::memcpy(buffer_ + length_, s.data(), n);
      length_ += n;
      s.remove_prefix(n);
    }
  }
  // Digits come out lowest first and are reversed at the end; min_width pads with zeros, so the
  // byte 0xa at width 2 becomes "0a". A zero still gives one digit.
  void hex_digits(std::uint64_t value, int min_width = 1) noexcept {
    char digits[16];
    int n = 0;
    do {
      digits[n++] = "0123456789abcdef"[value & 0xf];
      value >>= 4;
    } while (value != 0 && n < 16);
    while (n < min_width && n < 16) digits[n++] = '0';
    char out[16];
    for (int i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
    text({out, static_cast<std::size_t>(n)});
  }
  void address(std::uint64_t value) noexcept {
    text("0x");
    hex_digits(value);
  }
  void decimal(std::int64_t value) noexcept {
    char digits[24];
    int n = 0;
    // Negative codes (SI_TKILL and kin) are small; the unsigned form keeps
    // the minimum value from overflowing.
    std::uint64_t magnitude = value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    do {
      digits[n++] = static_cast<char>('0' + magnitude % 10);
      magnitude /= 10;
    } while (magnitude != 0);
    // The sign goes last because the buffer is reversed below: -6 is stored as "6-" and printed as
    // "-6".
    if (value < 0) digits[n++] = '-';
    char out[24];
    for (int i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
    text({out, static_cast<std::size_t>(n)});
  }
  void byte_hex(const unsigned char* bytes, std::size_t size) noexcept {
    for (std::size_t i = 0; i < size; ++i) hex_digits(bytes[i], 2);
  }

  // 0 when everything so far reached the file.
  int finish() noexcept {
    // Nothing else writes out the tail of the buffer, so a report that does not end with finish
    // loses up to its last 4096 bytes.
    flush();
    return error_;
  }

private:
  void flush() noexcept {
    if (error_ == 0 && length_ > 0) error_ = write_all(fd_, buffer_, length_);
    length_ = 0;
  }

  int fd_;
  // The errno of the first failed write; once set, it is never cleared.
  int error_ = 0;
  std::size_t length_ = 0;
  char buffer_[4096];
};

// For a signal without a name here the result is null, and the report shows the number alone.
const char* signal_name(int number) noexcept {
  switch (number) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    case SIGTRAP: return "SIGTRAP";
    case SIGSYS: return "SIGSYS";
    default: return nullptr;
  }
}

// Only these signals carry a meaningful si_addr.
bool has_fault_address(int number) noexcept {
  return number == SIGSEGV || number == SIGBUS || number == SIGILL || number == SIGFPE || number == SIGTRAP;
}

struct Pointers {
  std::uint64_t instruction = 0;
  std::uint64_t stack = 0;
};

// On false, out is left as it was, and the caller keeps the pointers it already had.
bool pointers_of_context(const void* context, Pointers& out) noexcept {
  if (context == nullptr) return false;
  const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  out.instruction = static_cast<std::uint64_t>(uc->uc_mcontext.gregs[REG_RIP]);
  out.stack = static_cast<std::uint64_t>(uc->uc_mcontext.gregs[REG_RSP]);
  return true;
#elif defined(__aarch64__)
  out.instruction = uc->uc_mcontext.pc;
  out.stack = uc->uc_mcontext.sp;
  return true;
#else
  (void)uc;
  return false;
#endif
}

// A result shorter than size means the end of the file was reached; an error gives -1 even when
// some bytes had arrived. The offset is explicit, so the descriptor's own position never matters.
ssize_t pread_full(int fd, void* data, std::size_t size, off_t offset) noexcept {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, static_cast<char*>(data) + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

// Looks for the GNU build-id note in one PT_NOTE segment's bytes.
std::size_t build_id_in_notes(const unsigned char* notes, std::size_t size, std::size_t align, unsigned char* id,
                              std::size_t id_capacity) noexcept {
  auto round_up = [align](std::size_t n) { return (n + align - 1) / align * align; };
  std::size_t at = 0;
  while (at + sizeof(Elf64_Nhdr) <= size) {
    Elf64_Nhdr header;
    // Copied out rather than cast, since the byte buffer promises no alignment for the header.
    std::memcpy(&header, notes + at, sizeof header);
    const std::size_t name_at = at + sizeof header;
    const std::size_t desc_at = name_at + round_up(header.n_namesz);
    // The sizes come from the file and may be anything. n_descsz is compared with the bytes left
    // instead of being added to desc_at, so a huge value cannot wrap past the check.
    if (desc_at < name_at || desc_at > size || header.n_descsz > size - desc_at) return 0;
    // The length 4 includes the null that ends "GNU", and memcmp compares it too.
    if (header.n_type == NT_GNU_BUILD_ID && header.n_namesz == 4 && std::memcmp(notes + name_at, "GNU", 4) == 0) {
      // An id longer than the caller's buffer is cut to fit, not refused.
      const std::size_t n = std::min<std::size_t>(header.n_descsz, id_capacity);
      std::memcpy(id, notes + desc_at, n);
      return n;
    }
    at = desc_at + round_up(header.n_descsz);
  }
  return 0;
}

// The build id of a 64-bit ELF file, read from the file (pread only);
// 0 bytes when the file has none or cannot be read.
std::size_t read_build_id(const char* path, unsigned char* id, std::size_t id_capacity) noexcept {
  // O_NONBLOCK: a mapped device or FIFO must not stall the handler.
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return 0;
  std::size_t found = 0;
  struct stat status;
  Elf64_Ehdr elf;
  // The order of these tests matters: elf is uninitialised until the whole header has been read,
  // so its fields may only be looked at after that. The entry size must match because the loop
  // below steps by sizeof(Elf64_Phdr).
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
      pread_full(fd, &elf, sizeof elf, 0) == static_cast<ssize_t>(sizeof elf) &&
      std::memcmp(elf.e_ident, ELFMAG, SELFMAG) == 0 && elf.e_ident[EI_CLASS] == ELFCLASS64 &&
      elf.e_phentsize == sizeof(Elf64_Phdr)) {
    // The cap of 256 bounds the time spent on a file with a damaged header count; the first id
    // found ends the search.
    for (unsigned i = 0; i < elf.e_phnum && i < 256 && found == 0; ++i) {
      Elf64_Phdr segment;
      const off_t at = static_cast<off_t>(elf.e_phoff + i * sizeof segment);
      // A program header that cannot be read ends the search, while an unreadable note segment
      // below is merely passed over.
      if (pread_full(fd, &segment, sizeof segment, at) != static_cast<ssize_t>(sizeof segment)) break;
      if (segment.p_type != PT_NOTE) continue;
      unsigned char notes[2048];
      // Only the first 2048 bytes of a segment are searched, which keeps the buffer small enough
      // for a signal stack.
      const std::size_t want = std::min<std::uint64_t>(segment.p_filesz, sizeof notes);
      const ssize_t got = pread_full(fd, notes, want, static_cast<off_t>(segment.p_offset));
      if (got <= 0) continue;
      found = build_id_in_notes(notes, static_cast<std::size_t>(got), segment.p_align == 8 ? 8 : 4, id, id_capacity);
    }
  }
  ::close(fd);
  return found;
}

bool ends_with(std::string_view text, std::string_view tail) noexcept {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// "start-end perms offset dev inode   path": the executable lines, with the
// build id of the mapped file.
void write_mapping_line(ReportText& out, std::string_view line) noexcept {
  // Five fields are split off at spaces and the remainder is the path, which may itself contain
  // spaces. "1000-2000 r-xp 00000000 08:01 42   /opt/a b" becomes "mapping: 1000-2000 r-xp
  // 00000000 /opt/a b", followed by the build id when there is one.
  std::string_view fields[5];
  std::string_view rest = line;
  for (auto& field : fields) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    // find gives npos for the last field of a line without a path; min turns that into the rest of
    // the line.
    const std::size_t end = std::min(rest.find(' '), rest.size());
    field = rest.substr(0, end);
    rest.remove_prefix(end);
  }
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  const std::string_view perms = fields[1];
  // The permissions read like "r-xp", so index 2 is the execute flag. Data mappings are left out,
  // as no code address can lie in them.
  if (perms.size() < 3 || perms[2] != 'x') return;
  out.text("mapping: ");
  out.text(fields[0]);
  out.text(" ");
  out.text(perms);
  out.text(" ");
  out.text(fields[2]);
  if (!rest.empty()) {
    out.text(" ");
    out.text(rest);
  }
  // Names such as "[vdso]" have no file to open, and the file of a "(deleted)" mapping is gone or
  // replaced by another one. The size limit leaves room for the null that open needs.
  if (!rest.empty() && rest.front() == '/' && !ends_with(rest, " (deleted)") && rest.size() < 4096) {
    char path[4096];
    std::memcpy(path, rest.data(), rest.size());
    path[rest.size()] = '\0';
    unsigned char id[64];
    const std::size_t n = read_build_id(path, id, sizeof id);
    if (n > 0) {
      out.text(" build-id ");
      out.byte_hex(id, n);
    }
  }
  out.text("\n");
}

void write_mappings(ReportText& out) noexcept {
  const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  // Without the list the report is still written, only with no mapping lines.
  if (fd < 0) return;
  // A line longer than this (a path near PATH_MAX) is cut; its mapping is
  // still listed, with a shortened path and no build id.
  char line[4352];
  // A line may be spread over several reads, so its text and length live outside the read loop.
  std::size_t line_length = 0;
  bool cut = false;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (chunk[i] == '\n') {
        write_mapping_line(out, {line, line_length});
        line_length = 0;
        cut = false;
      } else if (line_length < sizeof line) {
        // The buffer is 256 bytes larger than the path limit in write_mapping_line. The fields
        // before the path need less than that, so the path of a cut line is still too long there
        // and no wrong file is opened for it.
        line[line_length++] = chunk[i];
      } else {
        cut = true;
      }
    }
  }
  // Handles a last line that has no newline; if it was cut as well, it is dropped.
  if (line_length > 0 && !cut) write_mapping_line(out, {line, line_length});
  ::close(fd);
}

constexpr int kMaxFrames = 64;

// The report itself. `own` are the pointers of the writer's caller, used
// when the signal brings no context.
int write_report_to(int fd, const CrashSignal* signal, std::string_view version, Pointers own, void* const* frames,
                    int frame_count) noexcept {
  ReportText out(fd);
  out.text("dxq crash report 1\nversion: ");
  out.text(version);
  out.text("\npid: ");
  out.decimal(::getpid());
  out.text("\nthread: ");
  out.decimal(static_cast<std::int64_t>(::syscall(SYS_gettid)));
  // The kernel writes at most 16 bytes including the null; the zeroed buffer is one larger, so the
  // name always ends.
  char thread_name[17] = {};
  if (::prctl(PR_GET_NAME, thread_name, 0, 0, 0) == 0 && thread_name[0] != '\0') {
    out.text(" ");
    out.text(thread_name);
  }
  out.text("\n");

  Pointers pointers = own;
  if (signal != nullptr) {
    out.text("signal: ");
    out.decimal(signal->number);
    if (const char* name = signal_name(signal->number)) {
      out.text(" ");
      out.text(name);
    }
    out.text("\n");
    if (signal->info != nullptr) {
      out.text("code: ");
      out.decimal(signal->info->si_code);
      out.text("\n");
      // A signal sent by a process (kill, abort) has no fault address.
      if (has_fault_address(signal->number) && signal->info->si_code > 0) {
        out.text("fault address: ");
        out.address(reinterpret_cast<std::uintptr_t>(signal->info->si_addr));
        out.text("\n");
      }
    }
    Pointers from_context;
    // The context holds the registers at the moment of the fault, which are better than the
    // position of the code that called the writer.
    if (pointers_of_context(signal->context, from_context)) pointers = from_context;
  }
  out.text("instruction pointer: ");
  out.address(pointers.instruction);
  out.text("\nstack pointer: ");
  out.address(pointers.stack);
  out.text("\n");

  // The unwinder starts inside this writer (and, for a signal, its handler):
  // the frames begin where the instruction pointer is, when it is found.
  int first = 0;
  // If the frames are this writer, its callers, the handler and then the faulting function at
  // index 4, the list starts at 4. Without a match among the first 24, first stays 0 and all
  // frames are listed, the writer's own included.
  for (int i = 0; i < frame_count && i < 24; ++i) {
    if (reinterpret_cast<std::uintptr_t>(frames[i]) == pointers.instruction) {
      first = i;
      break;
    }
  }
  for (int i = first; i < frame_count; ++i) {
    out.text("frame: ");
    out.address(reinterpret_cast<std::uintptr_t>(frames[i]));
    out.text("\n");
  }
  write_mappings(out);
  // A reader can tell a complete report by this last line; one from a process that died while
  // writing lacks it.
  out.text("end\n");
  return out.finish();
}

// Returns -1 with errno set on failure. A relative path is resolved against folder_fd, which may
// be AT_FDCWD.
int open_report(int folder_fd, const char* path) noexcept {
  // A symbolic link at the name is refused rather than followed; a file
  // that was there is replaced, and keeps no wider mode than ours.
  const int fd = ::openat(folder_fd, path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  // The mode given to openat counts only for a file it creates, so an existing one needs this
  // call.
  if (fd >= 0 && ::fchmod(fd, 0600) != 0) {
    const int error = errno;
    ::close(fd);
    // close may change errno, and the caller reports the reason fchmod failed.
    errno = error;
    return -1;
  }
  return fd;
}

// Writes and closes; 0 or the errno of the first failure.
int fill_report(int fd, const CrashSignal* signal, std::string_view version, Pointers own) noexcept {
  void* frames[kMaxFrames];
  // Collected here, so the list begins with the writer's own functions, which write_report_to
  // skips.
  const int frame_count = ::backtrace(frames, kMaxFrames);
  int error = write_report_to(fd, signal, version, own, frames, frame_count);
  // A delayed write error may only show up at close, so it counts unless an earlier error is
  // already known. After EINTR Linux has released the descriptor anyway, and the report is kept.
  if (::close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
  return error;
}

// Cuts text that does not fit and always adds the null, so capacity must be at least 1. The
// returned length leaves the null out.
std::size_t copy_text(char* to, std::size_t capacity, std::string_view text) noexcept {
  const std::size_t n = std::min(text.size(), capacity - 1);
  std::memcpy(to, text.data(), n);
  to[n] = '\0';
  return n;
}

} // namespace

// The form for ordinary code: it logs and builds strings, and returns false when no complete file
// was left. The signal may be null, and the report then shows the caller's position.
[[gnu::noinline]] bool write_minidump(const std::string& path, bool /*client_pointers*/, const CrashSignal* signal) {
  // The return address and the frame address describe the point in the caller where this function
  // was called. That holds only while it has a frame of its own, hence noinline.
  const Pointers own{reinterpret_cast<std::uintptr_t>(__builtin_extract_return_addr(__builtin_return_address(0))),
                     reinterpret_cast<std::uintptr_t>(__builtin_dwarf_cfa())};
  const int fd = open_report(AT_FDCWD, path.c_str());
  if (fd < 0) {
    log_error("Failed to create dump file.");
    return false;
  }
  const std::string version = get_app_version();
  const int error = fill_report(fd, signal, version, own);
  if (error != 0) {
    log_error("Failed to generate dump file. {}", std::strerror(error));
    ::unlink(path.c_str());
    log_error("Failed to create dump file.");
    return false;
  }
  return true;
}

// Does in advance all that allocates or can be refused, so that write_report need not. On failure
// error is set and no descriptor stays open.
std::optional<CrashReportFolder> CrashReportFolder::open(const fs::path& folder, std::error_code& error,
                                                         std::string_view executable_name, std::string_view version) {
  error.clear();
  std::string name(executable_name);
  if (name.empty()) {
    std::error_code link_error;
    // A failed read leaves the name empty, which the check below turns into invalid_argument.
    name = fs::read_symlink("/proc/self/exe", link_error).filename().string();
  }
  const std::string version_text = version.empty() ? get_app_version() : std::string(version);
  const fs::path absolute = fs::absolute(folder, error);
  if (error) return std::nullopt;
  // The name becomes part of a file name, so it may not contain a slash. The 32 spare bytes cover
  // what write_report adds: an underscore, at most 20 digits, ".dmp" and the null, 26 in all.
  if (name.empty() || name.find('/') != std::string::npos || name.size() >= kNameCapacity ||
      version_text.size() >= kVersionCapacity || absolute.native().size() + 1 + name.size() + 32 >= kPathCapacity) {
    error = std::make_error_code(std::errc::invalid_argument);
    return std::nullopt;
  }
  if (absolute.has_parent_path()) {
    // Missing parents get the default mode; only the last folder is made private to its owner.
    fs::create_directories(absolute.parent_path(), error);
    if (error) return std::nullopt;
  }
  // An existing entry is accepted for now; the open and the fstat below decide whether it is
  // usable.
  if (::mkdir(absolute.c_str(), 0700) != 0 && errno != EEXIST) {
    error = std::error_code(errno, std::generic_category());
    return std::nullopt;
  }
  // O_NOFOLLOW and O_DIRECTORY refuse a link or a plain file at the name. Owner and mode are then
  // checked on the descriptor, so they belong to the very folder that reports will go to.
  const int fd = ::open(absolute.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    error = std::error_code(errno, std::generic_category());
    return std::nullopt;
  }
  // Someone else's folder at the name (planted before we came) is refused.
  struct stat status;
  // Kept apart from errno, which the close below could overwrite.
  int failure = 0;
  if (::fstat(fd, &status) != 0)
    failure = errno;
  else if (status.st_uid != ::geteuid())
    failure = EPERM;
  else if ((status.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0)
    failure = errno;
  if (failure != 0) {
    error = std::error_code(failure, std::generic_category());
    ::close(fd);
    return std::nullopt;
  }
  // The first backtrace() loads the unwinder's library, which allocates;
  // done here, a handler's later call does not.
  void* warm[2];
  (void)::backtrace(warm, 2);

  CrashReportFolder result;
  // From here on the result's destructor closes the descriptor; the early returns above could not
  // rely on that.
  result.folder_fd_ = fd;
  result.path_ = absolute;
  // Nothing is cut by these copies, because the lengths were checked above.
  result.path_text_length_ = copy_text(result.path_text_, kPathCapacity, absolute.native());
  result.executable_name_length_ = copy_text(result.executable_name_, kNameCapacity, name);
  copy_text(result.version_, kVersionCapacity, version_text);
  return result;
}

CrashReportFolder::CrashReportFolder(CrashReportFolder&& other) noexcept
    : folder_fd_(other.folder_fd_),
      path_(std::move(other.path_)),
      path_text_length_(other.path_text_length_),
      executable_name_length_(other.executable_name_length_) {
  // The source gives up the descriptor, so just one object closes it; write_report on the
  // moved-from object returns EBADF.
  other.folder_fd_ = -1;
  std::memcpy(path_text_, other.path_text_, sizeof path_text_);
  std::memcpy(executable_name_, other.executable_name_, sizeof executable_name_);
  std::memcpy(version_, other.version_, sizeof version_);
}

CrashReportFolder::~CrashReportFolder() {
  if (folder_fd_ >= 0) ::close(folder_fd_);
}

// Returns 0 or an errno value. path_out may be null; otherwise it receives the full path,
// null-terminated, before the file is created, so its content means something only when the result
// is 0.
[[gnu::noinline]] int CrashReportFolder::write_report(const CrashSignal* signal, char* path_out,
                                                      std::size_t path_capacity) const noexcept {
  const Pointers own{reinterpret_cast<std::uintptr_t>(__builtin_extract_return_addr(__builtin_return_address(0))),
                     reinterpret_cast<std::uintptr_t>(__builtin_dwarf_cfa())};
  if (folder_fd_ < 0) return EBADF;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);

  // "<executable>_<seconds>.dmp", built without allocating.
  char name[kNameCapacity + 32];
  std::size_t length = 0;
  std::memcpy(name, executable_name_, executable_name_length_);
  length += executable_name_length_;
  name[length++] = '_';
  char digits[24];
  int n = 0;
  // A clock set before 1970 counts as 0, which the loop below still writes as one digit.
  std::uint64_t seconds = now.tv_sec > 0 ? static_cast<std::uint64_t>(now.tv_sec) : 0;
  do {
    digits[n++] = static_cast<char>('0' + seconds % 10);
    seconds /= 10;
  } while (seconds != 0);
  while (n > 0) name[length++] = digits[--n];
  // The fifth byte is the null; length goes up by 4 because it does not count it.
  std::memcpy(name + length, ".dmp", 5);
  length += 4;

  if (path_out != nullptr) {
    // Checked before any file exists. Folder "/var/crash" and name "app_25.dmp" need 10 + 1 + 10 +
    // 1 = 22 bytes.
    if (path_capacity < path_text_length_ + 1 + length + 1) return ERANGE;
    std::memcpy(path_out, path_text_, path_text_length_);
    path_out[path_text_length_] = '/';
    std::memcpy(path_out + path_text_length_ + 1, name, length + 1);
  }

  // The name is resolved against the open folder, so a changed working directory or a renamed
  // folder does not matter.
  const int fd = open_report(folder_fd_, name);
  if (fd < 0) return errno;
  const int error = fill_report(fd, signal, version_, own);
  // Removes the partial file; the error returned is the one from writing, whether or not this
  // works.
  if (error != 0) ::unlinkat(folder_fd_, name, 0);
  return error;
}

// Accepts just the names write_report builds for this executable. The length test demands at least
// one digit: for "app", "app_.dmp" has 8 characters and is refused, "app_25.dmp" has 10 and
// passes.
bool is_crash_report_name(std::string_view file_name, std::string_view executable_name) {
  if (executable_name.empty() || file_name.size() <= executable_name.size() + 1 + 4 ||
      file_name.substr(0, executable_name.size()) != executable_name || file_name[executable_name.size()] != '_' ||
      !ends_with(file_name, ".dmp"))
    return false;
  const std::string_view digits =
      file_name.substr(executable_name.size() + 1, file_name.size() - executable_name.size() - 1 - 4);
  // Everything between the underscore and ".dmp" must be digits, so "app_x_25.dmp", a report of a
  // program called "app_x", is not taken for one of "app".
  for (const char c : digits)
    if (c < '0' || c > '9') return false;
  return true;
}

} // namespace virel
