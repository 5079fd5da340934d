/*
 * Turns a RestorePlan into readable streams of the image and checks the restored result against
 * the plan. A storage choice must come first: it sets source_factory_, which create_stream() calls
 * without testing it, and sets or clears failover_source_factory_. make_stream() takes a source
 * from one of these and wraps it in a PlanImageStreamBld. For a disk target that stream shows the
 * volume inside the VHDX, and making it records the volume's offset, which validate_data() needs
 * later. A file target receives the VHDX itself, which check_file() tests by SHA-256 or CRC32.
 */
#include "restore/plan_image_restorer_bld.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <stdexcept>

#include <boost/iostreams/stream.hpp>
#include <fmt/format.h>

#include "common/digest.h"
#include "common/logging.h"
#include "restore/sources/fast_crc32_calculator.h"
#include "restore/sources/push_nas_source.h"
#include "restore/sources/push_s3_source.h"
#include "restore/sources/object_verifier.h"
#include "restore/sources/seekable_restore_plan_device.h"
#include "restore/sources/vhdx_stream_view.h"

namespace ImageRestoreLib {

namespace {

// 1 << 16 is 65536 bytes, the buffer each stream keeps between its reader and the plan device.
constexpr std::streamsize kStreamBuffer = 1 << 16;

std::string hex(const uint8_t* bytes, size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i) text += fmt::format("{:02x}", bytes[i]);
  return text;
}

class PlanImageStreamBld final : public PlanImageStream {
public:
  // disk: the stream is the volume inside the VHDX (the view's failures are
  // thrown as std::system_error).
  PlanImageStreamBld(std::shared_ptr<const RestorePlan> plan, std::shared_ptr<PushDownloadSource> source,
                     const std::string& key, bool disk)
      : size_(plan->size), stream_(SeekableRestorePlanDevice(std::move(plan), std::move(source), key), kStreamBuffer) {
    if (disk) view_.open(stream_);
  }

  uint64_t volume_offset() const { return view_.volume_offset(); }

  int64_t size() override { return view_.is_open() ? static_cast<int64_t>(view_.image_size()) : size_; }
  void seek(int64_t offset, int whence) override {
    const auto way = whence == 0 ? std::ios_base::beg : whence == 1 ? std::ios_base::cur : std::ios_base::end;
    if (view_.is_open()) {
      view_.seek(offset, way);
      return;
    }
    // seekg does nothing while failbit is set, and a read that met the end sets it, so the state
    // is cleared before seeking.
    stream_.clear();
    stream_.seekg(offset, way);
  }
  int64_t read(uint8_t* buffer, int64_t count) override {
    if (view_.is_open()) return static_cast<int64_t>(view_.read(reinterpret_cast<char*>(buffer), count));
    stream_.read(reinterpret_cast<char*>(buffer), count);
    return static_cast<int64_t>(stream_.gcount());
  }
  void restart() override {
    // Dropping the bound drops the open source; the next task seeks anew.
    stream_->limit(0);
    stream_.clear();
  }
  // istream::read sets failbit whenever it delivers fewer bytes than asked. Without a view, ok()
  // is therefore false after a short read at the plain end or at the limit as well as after an
  // error, until seek() or restart() clears the state.
  bool ok() override { return !stream_.fail() && !stream_.bad(); }
  void limit(uint64_t count) override { stream_->limit(count); }
  void use_single_block_sources() override { stream_->set_one_block_per_source(true); }

private:
  // The order of these members matters: size_ reads plan->size before stream_'s initialiser moves
  // plan away, and view_ follows stream_, which it is opened on.
  const int64_t size_;
  boost::iostreams::stream<SeekableRestorePlanDevice> stream_;
  VhdxStreamView view_;
};

// The share's source, with the object store behind it for blocks that the
// share keeps giving bad bytes for.
class ShareWithStoreBehind final : public PushDownloadSource {
public:
  ShareWithStoreBehind(std::shared_ptr<PushDownloadSource> share, PushDownloadSourceFactory store,
                       DownloadCancelCheck should_stop)
      : share_(std::move(share)), store_(std::move(store)), should_stop_(std::move(should_stop)) {}
  void push(boost::iostreams::filtering_istream& chain, const RestorePlanRevision& revision, int64_t start,
            int64_t end) override {
    share_->push(chain, revision, start, end);
  }
  std::shared_ptr<PushDownloadSource> other_source() override {
    // The store's source is made on the first request and then kept, so the factory is not run for
    // a stream that never asks for it.
    if (!store_source_) store_source_ = store_(should_stop_);
    return store_source_;
  }

private:
  std::shared_ptr<PushDownloadSource> share_;
  PushDownloadSourceFactory store_;
  DownloadCancelCheck should_stop_;
  std::shared_ptr<PushDownloadSource> store_source_;
};

// Only kVerified gives no value. A code not listed here becomes an error text, so a result added
// to the verifier later cannot pass as success. offset matters for kStopped alone.
std::optional<std::string> verifier_result(unsigned result, uint64_t offset) {
  switch (result) {
    case ObjectVerifier::kVerified: virel::log_info("validation complete"); return std::nullopt;
    case ObjectVerifier::kMisalignedVolume:
      virel::log_error("bad volume offset in vhdx (not aligned to block size)");
      return "bad volume offset in vhdx (not aligned to block size)";
    case ObjectVerifier::kNoVolumeOffset:
      virel::log_error("failed to determine volume data offset");
      return "failed to determine volume data offset";
    case ObjectVerifier::kStreamEnded:
    case ObjectVerifier::kReadFailed:
      virel::log_error("failed to read from restored volume");
      return "failed to read from restored volume";
    case ObjectVerifier::kStopped: {
      const std::string text = fmt::format("failed to verify data @ offset : {}", offset);
      virel::log_error("{}", text);
      return text;
    }
    default: return fmt::format("unhandled error code: {}", result);
  }
}

} // namespace

PlanImageRestorerBld::PlanImageRestorerBld(std::shared_ptr<RestorePlan> plan, std::string key, bool is_disk_target)
    : PlanImageRestorer(!is_disk_target), plan_(std::move(plan)), key_(std::move(key)) {
  // The plan is given the same counter that this object reports from, so code that holds only the
  // plan still counts into ignored_checksum_errors().
  plan_->ignored_checksum_errors = ignored_checksum_error_counter();
}

void PlanImageRestorerBld::use_nas_storage(const std::string& nas_root,
                                           std::shared_ptr<virel::S3StorageAccess> s3_access) {
  failover_source_factory_ = nullptr;
  // A failover has to deliver the whole image, so one revision with on_s3 false is enough to leave
  // the share as the sole source.
  const bool all_on_s3 = std::all_of(plan_->revisions.begin(), plan_->revisions.end(),
                                     [](const RestorePlanRevision& revision) { return revision.on_s3; });
  if (s3_access && all_on_s3) failover_source_factory_ = make_push_s3_source_factory(std::move(s3_access));
  // The lambda holds its own copies of nas_root and the store factory and does not capture this,
  // so a later storage choice does not change a factory already copied.
  source_factory_ = [nas_root, store = failover_source_factory_](
                        DownloadCancelCheck should_stop) -> std::shared_ptr<PushDownloadSource> {
    auto share = std::make_shared<PushNasSource>(should_stop, nas_root);
    if (!store) return share;
    // The share took a copy of should_stop above, so the original can be moved here; both sources
    // need it.
    return std::make_shared<ShareWithStoreBehind>(std::move(share), store, std::move(should_stop));
  };
}

void PlanImageRestorerBld::use_s3_storage(std::shared_ptr<virel::S3StorageAccess> s3_access) {
  source_factory_ = make_push_s3_source_factory(std::move(s3_access));
  failover_source_factory_ = nullptr;
}

std::unique_ptr<PlanImageStream> PlanImageRestorerBld::make_stream(const PushDownloadSourceFactory& factory,
                                                                   ShouldStop should_stop) {
  auto source = factory(std::move(should_stop));
  auto stream = std::make_unique<PlanImageStreamBld>(plan_, std::move(source), key_, !file_target);
  // The offset is known only once a stream has opened the VHDX, so it is kept here for
  // validate_data(). The lock pairs with the one in volume_data_offset(), which may read while a
  // stream is being made.
  if (!file_target) {
    std::lock_guard<std::mutex> lock(volume_offset_mutex_);
    volume_data_offset_ = stream->volume_offset();
  }
  return stream;
}

std::optional<uint64_t> PlanImageRestorerBld::volume_data_offset() const {
  std::lock_guard<std::mutex> lock(volume_offset_mutex_);
  return volume_data_offset_;
}

std::unique_ptr<PlanImageStream> PlanImageRestorerBld::create_stream(ShouldStop should_stop) {
  return make_stream(source_factory_, std::move(should_stop));
}

std::unique_ptr<PlanImageStream> PlanImageRestorerBld::create_failover_stream(ShouldStop should_stop) {
  if (!failover_source_factory_) return nullptr;
  return make_stream(failover_source_factory_, std::move(should_stop));
}

std::optional<std::string> PlanImageRestorerBld::check_file(const std::u16string& path, CheckProgress callback) {
  const std::filesystem::path file(path);
  // A SHA-256 in the plan takes precedence, and the CRC32 is then not looked at. This branch does
  // not call callback, so it reports no progress and cannot be stopped through it.
  if (plan_->hash) {
    virel::log_info("computing SHA256 hash for downloaded file to perform validation");
    const std::string digest = virel::calc_sha256_file(file);
    if (digest.size() != 32) throw std::runtime_error("bad hash size");
    // The cast is needed where char is signed: a digest byte 0xff would be -1 and never equal the
    // stored 255. This form of equal reads as many stored bytes as the digest has, here 32.
    if (!std::equal(digest.begin(), digest.end(), plan_->hash->begin(),
                    [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; })) {
      virel::log_error("unexpected SHA256 hash - incoming:{} expected:{}",
                       hex(reinterpret_cast<const uint8_t*>(digest.data()), digest.size()),
                       hex(plan_->hash->data(), plan_->hash->size()));
      return "failed SHA256 hash check";
    }
    return std::nullopt;
  }
  if (plan_->crc32_internal) {
    virel::log_info("computing CRC32 hash for downloaded file to perform validation");
    bool cancelled = false;
    const auto forwarder = [&](const FastCrc32Calculator::ProgressInfo& info) {
      const bool go_on = !callback || callback(static_cast<int64_t>(info.processed_bytes));
      // Remembers that the caller asked to stop, so that a result that is not ok can be told apart
      // from a file that could not be read: the first returns no value, the second an error text.
      if (!go_on) cancelled = true;
      return go_on;
    };
    const std::u8string utf8 = file.u8string();
    const FastCrc32Calculator::Result result =
        FastCrc32Calculator::calculate(std::string(utf8.begin(), utf8.end()), forwarder);
    if (result.ok) {
      const auto& stored = *plan_->crc32_internal;
      // The stored bytes are low byte first: 78 56 34 12 gives 0x12345678.
      const uint32_t expected =
          uint32_t{stored[0]} | uint32_t{stored[1]} << 8 | uint32_t{stored[2]} << 16 | uint32_t{stored[3]} << 24;
      if (expected == result.crc) return std::nullopt;
      // Splits the computed value in the same low-first order, so the two hex texts in the log can
      // be compared byte by byte.
      const uint8_t got[4] = {static_cast<uint8_t>(result.crc), static_cast<uint8_t>(result.crc >> 8),
                              static_cast<uint8_t>(result.crc >> 16), static_cast<uint8_t>(result.crc >> 24)};
      virel::log_error("unexpected CRC32 hash - incoming:{} expected:{}", hex(got, 4), hex(stored.data(), 4));
      return "failed CRC32 hash check";
    }
    if (cancelled) {
      virel::log_info("CRC32 hash calculation for downloaded file canceled by user, not performing validation");
      return std::nullopt;
    }
    return "cannot calculate CRC32 for downloaded file, failing validation";
  }
  virel::log_info("plan doesn't contain any checksums, not performing validation");
  return std::nullopt;
}

std::optional<std::string> PlanImageRestorerBld::validate_padding_or_volume(std::istream& stream) {
  const uint64_t block = static_cast<uint64_t>(plan_->block_size);
  uint64_t mismatch = 0;
  const unsigned result =
      ObjectVerifier::verify_vhdx(*plan_, stream, stream, [&](const ObjectVerifier::ProgressInfo& info) {
        if (info.mismatch) {
          mismatch = info.blocks_done;
          virel::log_error(" inconsistent block: {} total: {}", info.blocks_done, info.block_count);
          virel::log_error(" details: {}", info.blocks_done);
        }
        return true;
      });
  return verifier_result(result, mismatch * block);
}

std::optional<std::string> PlanImageRestorerBld::validate_data(std::istream& stream) {
  // Empty until make_stream() has run for a disk target, so this check needs a stream to have been
  // created first and does not work for a file target.
  const std::optional<uint64_t> offset = volume_data_offset();
  if (!offset) {
    virel::log_error("volume data offset not set");
    return "volume data offset not set";
  }
  const uint64_t block = static_cast<uint64_t>(plan_->block_size);
  // Zero is tested first because the remainder by zero is undefined. verify() takes the offset in
  // whole blocks: with 524288-byte blocks, 1048576 becomes block 2, while 1048577 leaves a
  // remainder of 1 and is refused.
  if (block == 0 || *offset % block != 0) {
    virel::log_error("bad volume offset in vhdx (not aligned to block size)");
    return "bad volume offset in vhdx (not aligned to block size)";
  }
  uint64_t mismatch = 0;
  const unsigned result =
      ObjectVerifier::verify(*plan_, *offset / block, stream, [&](const ObjectVerifier::ProgressInfo& info) {
        if (!info.mismatch) return true;
        // Kept for the error text: a mismatch at blocks_done 3 with 524288-byte blocks makes the
        // offset passed below 1572864.
        mismatch = info.blocks_done;
        return false;
      });
  return verifier_result(result, mismatch * block);
}

} // namespace ImageRestoreLib
