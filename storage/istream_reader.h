#pragma once
// istream_to_seekable_reader: a standard input stream of bytes seen as a
// SeekableReader (VHDX images are read from streams through it). The reader
// starts at the stream's get position, reports no size, and keeps a
// reference to the stream, which the caller keeps alive as long as the
// reader. Exceptions of the stream are logged and become VR_SEEK_FAILURE;
// a seek the stream cannot make fails with VR_SEEK_FAILURE too. One thread
// at a time.

#include <istream>
#include <memory>

#include "storage/reader.h"

namespace virel {

std::unique_ptr<SeekableReader> istream_to_seekable_reader(std::istream& stream);

} // namespace virel
