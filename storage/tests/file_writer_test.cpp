// FileWriter: the partial file, the rename on success, and every way of not
// leaving a half-written file under the final name.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>

#include "common/errors.h"
#include "common/win32_category.h"
#include "common/tests/log_capture.h"
#include "common/tests/test_files.h"
#include "storage/file_writer.h"

// The storage tests link with --wrap=fsync, so a test can make the flush at
// finish fail the way a full or failing disk reports late: the writes went
// into the page cache, the data never reached the device.
namespace {
std::atomic<int> fsync_failure{0};
}
extern "C" int __real_fsync(int fd);
extern "C" int __wrap_fsync(int fd) {
  if (const int err = fsync_failure.load()) {
    errno = err;
    return -1;
  }
  return __real_fsync(fd);
}

namespace virel {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::seeded_bytes;
using testing::TempFolder;
using testing::write_file;

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(FileWriterTest, WritesThePartialFileAndRenamesItOnSuccess) {
  TempFolder folder;
  const fs::path target = folder / "blocks/ab/object.data"; // parents are missing; "/" stays "/"
  ErrorOr<FileWriter> writer = FileWriter::create(target);
  ASSERT_TRUE(writer.has_value());
  EXPECT_EQ(writer->partial_path(), fs::path(target.string() + ".partial"));
  const std::string data = seeded_bytes(100000, 3);
  EXPECT_FALSE(writer->append(data.data(), 60000));
  EXPECT_FALSE(writer->append(data.data() + 60000, 40000));
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"object.data.partial"});

  EXPECT_FALSE(writer->complete());
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"object.data"});
  EXPECT_EQ(read_file(target), data);

  // A further finish or close changes nothing.
  std::error_code status;
  bool retry = false;
  EXPECT_FALSE(writer->finish(status, retry));
  EXPECT_FALSE(retry);
  EXPECT_EQ(writer->append("x", 1), make_error_code(VR_INTERNAL_ERROR));
  EXPECT_EQ(writer->do_write(reinterpret_cast<const uint8_t*>("x"), 1), make_error_code(VR_WRITE_FAILURE));
  EXPECT_EQ(read_file(target), data);
}

// Makes "<target>.partial" a pipe whose reader goes away once the writer
// has opened it, so that the writer's next write fails as a failing device
// would (the broken pipe, reported instead of a signal).
class BrokenPartial {
public:
  explicit BrokenPartial(const fs::path& target) : partial_(target.string() + ".partial") {
    EXPECT_EQ(::mkfifo(partial_.c_str(), 0600), 0);
    reader_ = ::open(partial_.c_str(), O_RDONLY | O_NONBLOCK);
    EXPECT_GE(reader_, 0);
  }
  void break_pipe() {
    ::close(reader_);
    reader_ = -1;
  }
  ~BrokenPartial() {
    if (reader_ >= 0) ::close(reader_);
  }

private:
  std::string partial_;
  int reader_ = -1;
};

TEST(FileWriterTest, OutcomeTable) {
  // What is on disk after each way of ending a writer over an existing
  // target holding "old".
  enum class End { complete, cancel, close, destroy, status_failure, failed_write_complete, failed_write_cancel };
  struct Case {
    const char* name;
    End end;
    std::string target; // the final file's content afterwards
    bool partial;       // whether the partial file is left
    std::error_code result;
  };
  const Case cases[] = {
      {"complete replaces the target", End::complete, "new", false, {}},
      {"cancel discards", End::cancel, "old", false, make_error_code(VR_CANCELED)},
      {"close discards and succeeds", End::close, "old", false, {}},
      {"a destroyed writer leaves its partial file", End::destroy, "old", true, {}},
      {"the caller's failure at finish discards", End::status_failure, "old", false, make_error_code(VR_UPLOAD_ERROR)},
      {"failed write then complete", End::failed_write_complete, "old", false, make_error_code(VR_WRITE_FAILURE)},
      {"failed write then cancel", End::failed_write_cancel, "old", false, make_error_code(VR_WRITE_FAILURE)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    const fs::path target = folder / "object.meta";
    write_file(target, "old");
    const bool fails = c.end == End::failed_write_complete || c.end == End::failed_write_cancel;
    std::optional<BrokenPartial> broken;
    if (fails) broken.emplace(target);
    std::error_code result;
    {
      ErrorOr<FileWriter> writer = FileWriter::create(target);
      ASSERT_TRUE(writer.has_value());
      if (broken) broken->break_pipe();
      const std::error_code appended = writer->append("new", 3);
      EXPECT_EQ(appended, fails ? make_error_code(VR_WRITE_FAILURE) : std::error_code());
      switch (c.end) {
        case End::complete:
        case End::failed_write_complete: result = writer->complete(); break;
        case End::cancel:
        case End::failed_write_cancel:
          writer->cancel();
          result = writer->recorded_error();
          break;
        case End::close: result = writer->close(); break;
        case End::destroy: break;
        case End::status_failure: {
          std::error_code status = make_error_code(VR_UPLOAD_ERROR);
          bool retry = false;
          result = writer->finish(status, retry);
          EXPECT_FALSE(retry);
          break;
        }
      }
    }
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(read_file(target), c.target);
    EXPECT_EQ(fs::exists(folder / "object.meta.partial"), c.partial);
  }
}

TEST(FileWriterTest, FailedWriteIsLogged) {
  testing::LogCapture log;
  TempFolder folder;
  const fs::path target = folder / "x.data";
  BrokenPartial broken(target);
  ErrorOr<FileWriter> writer = FileWriter::create(target);
  ASSERT_TRUE(writer.has_value());
  broken.break_pipe();
  EXPECT_EQ(writer->append("abc", 3), make_error_code(VR_WRITE_FAILURE));
  const std::string text = log.text();
  EXPECT_NE(text.find("failed to FileDescriptorStream::write Error: 0x6d, Message: The pipe has been ended."),
            std::string::npos)
      << text;
  EXPECT_NE(
      text.find("FileWriter::do_write() - failed to write <" + target.string() + ".partial>: The pipe has been ended."),
      std::string::npos)
      << text;
}

TEST(FileWriterTest, CreateFailures) {
  testing::LogCapture log;
  TempFolder folder;
  write_file(folder / "plain", "a file where a folder should be");
  ErrorOr<FileWriter> no_folder = FileWriter::create(folder / "plain/sub/object.data");
  ASSERT_FALSE(no_folder.has_value());
  EXPECT_EQ(no_folder.error(), make_error_code(VR_WRITE_FAILURE));
  EXPECT_NE(log.text().find("FileWriter::create() - failed to create folders: "), std::string::npos);

  fs::create_directory(folder / "object.data.partial"); // the partial name is taken by a folder
  ErrorOr<FileWriter> no_open = FileWriter::create(folder / "object.data");
  ASSERT_FALSE(no_open.has_value());
  EXPECT_EQ(no_open.error(), make_error_code(VR_WRITE_FAILURE));
  EXPECT_NE(log.text().find("exception while opening file <" + (folder / "object.data.partial").string() +
                            ">: failed opening file: "),
            std::string::npos)
      << log.text();
  EXPECT_FALSE(fs::exists(folder / "object.data"));
}

// Running out of room: the child process may write at most 64 KiB per file
// (RLIMIT_FSIZE, with SIGXFSZ ignored so the write reports EFBIG).
void write_past_the_file_size_limit(const fs::path& target) {
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit limit{65536, 65536};
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) std::_Exit(10);
  ErrorOr<FileWriter> writer = FileWriter::create(target);
  if (!writer.has_value()) std::_Exit(11);
  const std::string chunk(4096, 'n');
  std::error_code failure;
  for (int i = 0; i < 32 && !failure; ++i) failure = writer->append(chunk.data(), chunk.size());
  if (failure != make_error_code(VR_WRITE_FAILURE)) std::_Exit(12);
  if (writer->complete() != make_error_code(VR_WRITE_FAILURE)) std::_Exit(13);
  std::_Exit(0);
}

TEST(FileWriterTest, FailedFlushAtFinishReturnsTheSystemsError) {
  struct Case {
    int err;
    int32_t win_error;
  };
  const Case cases[] = {{ENOSPC, 112}, {EIO, 1117}, {EDQUOT, 112}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    TempFolder folder;
    const fs::path target = folder / "object.data";
    write_file(target, "old content");
    ErrorOr<FileWriter> writer = FileWriter::create(target);
    ASSERT_TRUE(writer.has_value());
    ASSERT_EQ(writer->append("new content", 11), std::error_code());
    fsync_failure = c.err;
    const std::error_code result = writer->complete();
    fsync_failure = 0;
    EXPECT_EQ(result, make_win32_error(c.win_error));
    EXPECT_EQ(read_file(target), "old content");
    EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{"object.data"});
  }
}

TEST(FileWriterDeathTest, RunningOutOfRoomFailsCleanly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempFolder folder;
  const fs::path target = folder / "object.data";
  write_file(target, "old content");
  EXPECT_EXIT(write_past_the_file_size_limit(target), ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(read_file(target), "old content");
  EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{"object.data"});
}

} // namespace
} // namespace virel
