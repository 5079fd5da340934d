#pragma once
// FileDescriptorStream: the byte device over one open file descriptor (files
// of the folder store and of downloads, volumes and disks, pipes). It is a
// Boost.Iostreams seekable device (usable with boost::iostreams::stream) and
// also offers non-throwing read, write, seek and flush that report failures
// as error codes carrying Windows error numbers (win32_category(); success is
// the empty code) and log them once, here.
//
// Copies share the descriptor; it is closed by close() or when the last copy
// that owns it goes. A stream is used by one thread at a time: copies share
// one file position and must not be used concurrently.
//
// Pipes: the end of a pipe is the end of the data (read gives -1). Writing to
// a pipe whose reader has gone fails with the broken-pipe error (109) instead
// of raising SIGPIPE.

#include <cstdint>
#include <filesystem>
#include <ios>
#include <memory>
#include <system_error>

#include <boost/iostreams/categories.hpp>
#include <boost/iostreams/positioning.hpp>

namespace virel {

class FileDescriptorStream {
public:
  using char_type = char;
  struct category : boost::iostreams::seekable_device_tag,
                    boost::iostreams::closable_tag,
                    boost::iostreams::flushable_tag {};

  // Nothing open.
  FileDescriptorStream();
  // Adopts an open descriptor; closes it at the end when owns is set.
  FileDescriptorStream(int fd, bool owns);

  // Opens path. mode: in alone opens an existing file for reading; out
  // (without in or app) creates or truncates the file for writing; in|out
  // opens for both (creating it only with trunc); app appends. Other openers
  // may read and write the file meanwhile. A failure (the path is missing, a
  // folder, or refused) throws std::ios_base::failure whose text is "failed
  // opening file: <the system's message>" and whose code() carries the
  // Windows error number. An open stream is closed first.
  void open(const std::filesystem::path& path, std::ios_base::openmode mode);
  bool is_open() const noexcept;
  int handle() const noexcept;
  // Closes the descriptor (for every copy). Throws std::ios_base::failure
  // when the system reports a failure; the descriptor is gone either way.
  void close();

  // One read of at most count bytes (at most 4 GiB - 1 per call): the bytes
  // read (> 0), -1 at the end of the data (also the end of a pipe), or 0
  // with error set.
  int64_t read(void* buffer, uint64_t count, std::error_code& error);
  // Writes all count bytes; returns count, or 0 with error set.
  uint64_t write(const void* buffer, uint64_t count, std::error_code& error);
  // direction 0 from the start, 1 from the current position, anything else
  // from the end. Returns the new position, or 0 with error set.
  int64_t seek(int64_t offset, int direction, std::error_code& error);
  // Pushes the file's data to the device (fsync). Sets error only on
  // failure; a descriptor that has nothing to synchronise (a pipe, a
  // terminal) flushes successfully.
  void flush(std::error_code& error);

  // Throwing forms: a failure (already logged) throws std::system_error
  // carrying its code.
  int64_t seek(int64_t offset, int direction);
  std::streamsize write(const char* buffer, std::streamsize count);

  // Boost.Iostreams device operations (read gives -1 at the end; failures
  // throw std::system_error).
  std::streamsize read(char* buffer, std::streamsize count);
  std::streampos seek(boost::iostreams::stream_offset offset, std::ios_base::seekdir way);
  bool flush();

private:
  struct State;
  std::shared_ptr<State> state_;
};

// A stream open on path (see FileDescriptorStream::open; it throws the same
// way). The read mode is std::ios_base::in | binary, the write mode
// std::ios_base::out | trunc | binary.
FileDescriptorStream open_file_stream(const std::filesystem::path& path, std::ios_base::openmode mode);

} // namespace virel
