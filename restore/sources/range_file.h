#pragma once
// RangeFile: one file of a backup's network-share folder, opened for reading
// at any offset, whichever way the folder is reached. A root that is a
// "\\server\share" path (either slash) is read through the machine's share
// connection (platform/shares.h), which the sign-in made beforehand; any
// other path is a local file of the machine (a drive path is resolved to the
// host file behind it).
//
// open_range_file returns null when the file cannot be opened;
// range_file_size gives -1 for a file that is missing or cannot be read, so
// that a size check fails on it without an exception. read throws a standard
// exception when the read fails and returns 0 at the end of the file.
//
// One owner and thread per file; the machine outlives nothing it hands out
// (a share file keeps its connection's context, platform/shares.h).

#include <cstdint>
#include <ios>
#include <memory>
#include <string>

#include "platform/machine.h"

namespace ImageRestoreLib {

class RangeFile {
public:
  virtual ~RangeFile() = default;
  virtual int64_t size() = 0;
  // Reads up to n bytes at the file position and moves it on.
  virtual std::streamsize read(char* buffer, std::streamsize n) = 0;
  virtual void seek(int64_t position) = 0;
};

bool is_share_path(const std::string& path);

std::unique_ptr<RangeFile> open_range_file(const platform::Machine& machine, const std::string& path);
int64_t range_file_size(const platform::Machine& machine, const std::string& path);

} // namespace ImageRestoreLib
