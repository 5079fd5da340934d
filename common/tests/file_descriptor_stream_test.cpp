// The byte device over file descriptors: ends of data, pipes, seeking,
// flushing and the Windows-numbered errors it reports.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <boost/iostreams/stream.hpp>
#include <string>

#include "common/file_descriptor_stream.h"
#include "common/tests/log_capture.h"
#include "common/tests/test_files.h"
#include "common/win32_category.h"

namespace virel {
namespace {

using testing::read_file;
using testing::TempFolder;
using testing::write_file;

// The buffer is larger than the file, so the first read comes back short with 5 bytes. Only the
// next one reports the end, and it does so as -1, the value Boost.Iostreams expects from a device,
// not as 0 or as an error.
TEST(FileDescriptorStreamTest, EndOfFileIsMinusOne) {
  TempFolder folder;
  write_file(folder / "f", "hello");
  FileDescriptorStream stream = open_file_stream(folder / "f", std::ios_base::in | std::ios_base::binary);
  char buffer[16];
  // Starts out set, so that the check after the read proves a successful call clears an old error.
  std::error_code error = make_win32_error(5);
  EXPECT_EQ(stream.read(buffer, 16, error), 5);
  EXPECT_FALSE(error);
  EXPECT_EQ(stream.read(buffer, 16, error), -1);
  EXPECT_FALSE(error);
}

TEST(FileDescriptorStreamTest, PipeEndsAreTheEndOfDataOrABrokenPipe) {
  testing::LogCapture log;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  FileDescriptorStream reader(fds[0], true);
  {
    // A pipe shows its end only once every writing descriptor is closed. This block has to end
    // before the second read below, which would otherwise block forever.
    FileDescriptorStream writer(fds[1], true);
    std::error_code error;
    EXPECT_EQ(writer.write("abc", 3, error), 3u);
    EXPECT_FALSE(error);
  } // the last copy closes the writing end
  char buffer[8];
  std::error_code error;
  EXPECT_EQ(reader.read(buffer, 8, error), 3);
  EXPECT_EQ(reader.read(buffer, 8, error), -1);
  EXPECT_FALSE(error);

  // Writing to a pipe nobody reads fails with the broken-pipe error and
  // does not raise SIGPIPE.
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  // The reading end is closed already, so the first write meets a broken pipe at once.
  FileDescriptorStream orphan(fds[1], true);
  EXPECT_EQ(orphan.write("abc", 3, error), 0u);
  // 109 is the 0x6d of the log line below.
  EXPECT_EQ(error, make_win32_error(109));
  // Comparing with a std::errc goes through the category's mapping to portable conditions, so
  // callers need not know the Windows number.
  EXPECT_EQ(error, std::errc::broken_pipe);
  EXPECT_EQ(error.message(), "The pipe has been ended.");
  const std::string text = log.text();
  EXPECT_NE(text.find("failed to FileDescriptorStream::write Error: 0x6d, Message: The pipe has been ended."),
            std::string::npos)
      << text;
  // Reaching the end of data above was an ordinary result and must not have been logged as a
  // failure.
  EXPECT_EQ(text.find("failed to FileDescriptorStream::read"), std::string::npos);
}

TEST(FileDescriptorStreamTest, SeekDirections) {
  TempFolder folder;
  write_file(folder / "f", "0123456789");
  FileDescriptorStream stream = open_file_stream(folder / "f", std::ios_base::in);
  std::error_code error;
  struct Case {
    int64_t offset;
    int direction;
    int64_t expected;
  };
  // The position carries over from case to case, so their order matters: 4 from the start is 4, 2
  // further is 6, and 3 before the end of the 10 bytes is 7. Direction 7 counts from the end like
  // 2, hence 10 - 1 = 9. The last two offsets lie past the end, which is allowed, and have all low
  // 32 bits set, which must be taken neither for a failure nor cut short.
  for (const Case& c : {Case{4, 0, 4}, Case{2, 1, 6}, Case{-3, 2, 7}, Case{-1, 7, 9},
                        Case{0x1FFFFFFFFLL, 0, 0x1FFFFFFFFLL}, Case{0xFFFFFFFFLL, 0, 0xFFFFFFFFLL}}) {
    SCOPED_TRACE(c.offset);
    EXPECT_EQ(stream.seek(c.offset, c.direction, error), c.expected);
    EXPECT_FALSE(error);
  }
  testing::LogCapture log;
  // A failed seek returns 0, which is also a valid position, so only the error code tells them
  // apart.
  EXPECT_EQ(stream.seek(-100, 0, error), 0);
  EXPECT_EQ(error, make_win32_error(87));
  EXPECT_NE(log.text().find("failed to FileDescriptorStream::seek Error: 0x57, Message: The parameter is incorrect."),
            std::string::npos);
  EXPECT_THROW(stream.seek(-100, 0), std::system_error);
}

TEST(FileDescriptorStreamTest, ThrowingWriteLogsFirst) {
  testing::LogCapture log;
  TempFolder folder;
  write_file(folder / "f", "x");
  FileDescriptorStream stream = open_file_stream(folder / "f", std::ios_base::in);
  try {
    // Without an error code argument the failure has to arrive as an exception.
    stream.write("abc", std::streamsize{3});
    // Reached only when nothing was thrown; without it the test would pass silently in that case.
    ADD_FAILURE() << "no exception";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), make_win32_error(6)); // not open for writing
  }
  EXPECT_NE(log.text().find("failed to FileDescriptorStream::write Error: 0x6, Message: The handle is invalid."),
            std::string::npos)
      << log.text();
}

// fsync() refuses a pipe with EINVAL, yet flushing one has to succeed here, even with its reading
// end closed.
TEST(FileDescriptorStreamTest, FlushSucceedsOnFilesAndPipesAndFailsWithoutAHandle) {
  TempFolder folder;
  FileDescriptorStream file = open_file_stream(folder / "f", std::ios_base::out | std::ios_base::trunc);
  std::error_code error;
  file.flush(error);
  EXPECT_FALSE(error);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  FileDescriptorStream pipe_end(fds[1], true);
  ::close(fds[0]);
  pipe_end.flush(error);
  EXPECT_FALSE(error);

  testing::LogCapture log;
  // Default-constructed, so it holds no descriptor and flushing reports error 6.
  FileDescriptorStream nothing;
  nothing.flush(error);
  EXPECT_EQ(error, make_win32_error(6));
  EXPECT_NE(log.text().find("failed to FlushFileBuffers Error: 0x6"), std::string::npos);
}

TEST(FileDescriptorStreamTest, OpenModesAndFailures) {
  TempFolder folder;
  write_file(folder / "f", "old content");
  {
    // Truncation matters because the new text is shorter: without it the file would read "new
    // content" after the write.
    FileDescriptorStream out = open_file_stream(folder / "f", std::ios_base::out | std::ios_base::trunc);
    std::error_code error;
    out.write("new", 3, error);
    FileDescriptorStream copy = out; // copies share the descriptor
    out.close();
    EXPECT_FALSE(copy.is_open());
  }
  EXPECT_EQ(read_file(folder / "f"), "new");

  struct Case {
    std::filesystem::path path;
    std::ios_base::openmode mode;
    std::errc condition;
    std::string message;
  };
  // The text of what() is the message given to the exception, then a colon and the message of its
  // code. The folder case needs care because POSIX open() lets a folder be opened for reading,
  // while the expected answer is a refusal.
  const Case cases[] = {
      {folder / "missing", std::ios_base::in, std::errc::no_such_file_or_directory,
       "failed opening file: The system cannot find the file specified."},
      {folder / "no/such/folder", std::ios_base::out, std::errc::no_such_file_or_directory,
       "failed opening file: The system cannot find the file specified."},
      {folder.path(), std::ios_base::in, std::errc::permission_denied, "failed opening file: Access is denied."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    try {
      open_file_stream(c.path, c.mode);
      ADD_FAILURE() << "no exception";
    } catch (const std::ios_base::failure& e) {
      // The code is compared with a portable condition, and the next check makes sure that it
      // still carries a Windows number.
      EXPECT_EQ(e.code(), c.condition);
      EXPECT_EQ(e.code().category().name(), std::string("win32"));
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(FileDescriptorStreamTest, WorksAsABoostIostreamsDevice) {
  TempFolder folder;
  {
    // The stream buffers what it is given. Leaving the block flushes and closes it, so the file is
    // complete before it is read back.
    boost::iostreams::stream<FileDescriptorStream> out(
        open_file_stream(folder / "f", std::ios_base::out | std::ios_base::trunc | std::ios_base::binary));
    out << "line one\n" << 42 << '\n';
  }
  EXPECT_EQ(read_file(folder / "f"), "line one\n42\n");
  boost::iostreams::stream<FileDescriptorStream> in(open_file_stream(folder / "f", std::ios_base::in));
  std::string word;
  in >> word;
  EXPECT_EQ(word, "line");
  // "line one\n" takes 9 characters, so offset 9 is the "4" of 42. The seek must also drop what
  // the buffer has read ahead.
  in.seekg(9);
  int number = 0;
  in >> number;
  EXPECT_EQ(number, 42);
}

} // namespace
} // namespace virel
