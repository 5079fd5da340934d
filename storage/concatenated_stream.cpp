/*
 * Serves reads and seeks over several readers as if they were one. cursor_ names the part being
 * read, and that part's own position says how far it has got. A seek sets both; a read moves on
 * and rewinds each next part as it gets there.
 */
#include "storage/concatenated_stream.h"

#include <algorithm>

#include "common/errors.h"
#include "common/logging.h"

namespace virel {

void ConcatenatedStream::append(std::unique_ptr<KnownSizeSeekableReader> reader) {
  KnownSizeSeekableReader& ref = *reader;
  owned_.push_back(std::move(reader));
  append_unowned(ref);
}

void ConcatenatedStream::append_unowned(KnownSizeSeekableReader& reader) {
  const int64_t length = static_cast<int64_t>(reader.length());
  parts_.push_back(Part{&reader, length});
  total_length_ += length;
  cursor_ = 0;
}

ErrorOr<size_t> ConcatenatedStream::do_read(uint8_t* buffer, uint64_t count) {
  if (cursor_ >= parts_.size()) return size_t{0};
  uint64_t delivered = 0;
  while (delivered < count) {
    Part& part = parts_[cursor_];
    // Also steps over empty parts, whose position equals their length of 0.
    if (part.reader->position == part.length) {
      ++cursor_;
      if (cursor_ >= parts_.size()) break;
      ErrorOr<uint64_t> rewound = parts_[cursor_].reader->seek(0, 0);
      if (!rewound.has_value()) return rewound.error();
      continue;
    }
    const int64_t to_read =
        std::min<int64_t>(part.length - part.reader->position, static_cast<int64_t>(count - delivered));
    if (to_read < 0) {
      log_error("ConcatenateStreams: to_read out of range: {}", to_read);
      return VR_INTERNAL_ERROR;
    }
    ErrorOr<size_t> got = part.reader->do_read(buffer + delivered, static_cast<uint64_t>(to_read));
    if (!got.has_value()) return got.error();
    // do_read is called directly here, so this loop advances the part's position itself.
    part.reader->position += static_cast<int64_t>(got.value());
    if (got.value() == 0) return VR_INTERNAL_ERROR; // the part ended before its recorded length
    delivered += got.value();
  }
  return static_cast<size_t>(delivered);
}

ErrorOr<uint64_t> ConcatenatedStream::do_seek(int64_t target) {
  int64_t remaining = target;
  for (size_t i = 0; i < parts_.size(); ++i) {
    // With parts of 10 and 5 bytes, target 12 leaves 2 and lands at byte 2 of the second part. A
    // target of 15 or more matches no part, and later reads return 0.
    if (remaining < parts_[i].length) {
      cursor_ = i;
      ErrorOr<uint64_t> reached = parts_[i].reader->seek(remaining, 0);
      if (!reached.has_value()) return reached.error();
      return static_cast<uint64_t>(target);
    }
    remaining -= parts_[i].length;
  }
  cursor_ = parts_.size();
  return static_cast<uint64_t>(target);
}

} // namespace virel
