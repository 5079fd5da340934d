#pragma once
// The reader family of the storage layer. Readers yield bytes; none of them
// throws for a failure of its own: failures come back in ErrorOr as
// std::error_code values (VrError codes of the "brennick error" category for
// the layer's own failures, the system's codes for file and device errors).
//
// Convention every storage reader keeps, and the storage code relies on (a
// stored object is read with one call): read returns fewer bytes than asked
// only at the end of the data; 0 bytes means the end.
//
// A reader is used by one thread at a time and carries no lock.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/error_or.h"

namespace virel {

class Reader {
public:
  virtual ~Reader() = default;
  // Places up to count bytes at buffer; returns how many.
  virtual ErrorOr<size_t> read(uint8_t* buffer, uint64_t count) = 0;
};

// A reader with a position. Subclasses implement do_read and do_seek, which
// read or move from `position` without changing it; the base read and seek
// keep `position`, so subclasses do not override read.
class SeekableReader : public Reader {
public:
  // Calls do_read; on success advances position by the count returned. A
  // failure leaves position unchanged.
  ErrorOr<size_t> read(uint8_t* buffer, uint64_t count) override;
  // The length when the reader knows it; the base knows none.
  virtual std::optional<uint64_t> size();
  // Hint: nothing at or past limit will be read (a read-ahead reader stops
  // its read-ahead there). The base ignores it.
  virtual void set_max_read_position(uint64_t limit);

  // direction: 0 from the beginning, 1 from the current position, 2 from the
  // end (only when size() reports a length; else
  // VR_UNSUPPORTED_SEEK_DIRECTION). The target is clamped to 0 and, when
  // the length is known, to the length. A seek to the current position does
  // not reach do_seek. A failure leaves position unchanged.
  ErrorOr<uint64_t> seek(int64_t offset, int direction);

  // The primitives. They are public because stacking readers (restricting,
  // concatenating) drive their inner readers through them and then move the
  // inner position themselves; everyone else calls read and seek.
  // do_seek: target is already clamped; returns the position reached.
  virtual ErrorOr<uint64_t> do_seek(int64_t target) = 0;
  virtual ErrorOr<size_t> do_read(uint8_t* buffer, uint64_t count) = 0;

  // Offset of the next byte to be read; moved only by read and seek (and by
  // a stacking reader that drives do_read itself).
  int64_t position = 0;
};

// A seekable reader whose length is known and never fails.
class KnownSizeSeekableReader : public SeekableReader {
public:
  std::optional<uint64_t> size() override { return length(); }
  virtual uint64_t length() = 0;
};

// A stored object's reader, which also knows the object's last-modified
// time (seconds since 1970-01-01 UTC; empty when the storage gives none).
class TimestampedSeekableReader : public SeekableReader {
public:
  virtual std::optional<int64_t> timestamp() = 0;
};

} // namespace virel
