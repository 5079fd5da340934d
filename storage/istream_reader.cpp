/*
 * Adapts a standard input stream to the reader interface, turning stream state and exceptions into
 * error codes. Reads continue from the stream's own get position, so moving the stream from
 * outside while the reader is in use changes what is read next.
 */
#include "storage/istream_reader.h"

#include <exception>

#include "common/errors.h"
#include "common/logging.h"

namespace virel {

std::unique_ptr<SeekableReader> istream_to_seekable_reader(std::istream& stream) {
  class IstreamToSeekableReader final : public SeekableReader {
  public:
    explicit IstreamToSeekableReader(std::istream& stream) : stream_(stream) {
      const std::streamoff at = stream_.tellg();
      // tellg gives -1 when the stream cannot report a position; counting then starts at 0.
      position = at < 0 ? 0 : static_cast<int64_t>(at);
    }

    ErrorOr<size_t> do_read(uint8_t* buffer, uint64_t len) override {
      try {
        stream_.read(reinterpret_cast<char*>(buffer), static_cast<std::streamsize>(len));
        // Reaching the end marks the stream failed, but gcount still tells how many bytes arrived,
        // so a short or zero count is returned as a success.
        const std::streamsize count = stream_.gcount();
        if (count < 0) {
          log_error("istream_to_seekable_reader: unexpected gcount: {}", static_cast<int64_t>(count));
          return VR_INTERNAL_ERROR;
        }
        return static_cast<size_t>(count);
      } catch (const std::exception& e) {
        log_error("error in IstreamToSeekableReader::read(): {}", e.what());
        return VR_SEEK_FAILURE;
      }
    }

    ErrorOr<uint64_t> do_seek(int64_t offset) override {
      try {
        // A read that reached the end leaves the stream failed; the reader
        // may still be sought back, so only a broken stream stays broken.
        if (!stream_.bad()) stream_.clear();
        stream_.seekg(offset, std::ios_base::beg);
        // tellg also gives -1 after a failed seekg, so the one test below covers both calls.
        const std::streamoff at = stream_.tellg();
        if (at < 0) {
          log_error("error in IstreamToSeekableReader::seek(): the stream cannot seek to {}", offset);
          return VR_SEEK_FAILURE;
        }
        return static_cast<uint64_t>(at);
      } catch (const std::exception& e) {
        log_error("error in IstreamToSeekableReader::seek(): {}", e.what());
        return VR_SEEK_FAILURE;
      }
    }

  private:
    std::istream& stream_;
  };
  return std::make_unique<IstreamToSeekableReader>(stream);
}

} // namespace virel
