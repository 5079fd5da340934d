/*
 * Restores an image from block objects in a folder, on a share or in object storage, either onto a
 * disk or into a compact VHDX file. Choosing a storage comes first: it sets the provider, takes
 * the read lock and loads the metadata, from which the block list and, for a file target, the VHDX
 * layout are built. set_target_file() and create_stream() depend on that state. The streams carry
 * the blocks, apply_overlays() then patches the written target in place, and the validation
 * methods hash the target block by block against the block list.
 */
#include "restore/plan_image_restorer_virel.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "common/errors.h"
#include "common/logging.h"
#include "common/service_registry.h"
#include "common/text.h"
#include "common/win32_category.h"
#include "platform/disk_device.h"
#include "restore/restore_target.h"
#include "restore/share_storage_provider.h"
#include "restore/sources/range_file.h"
#include "s3/aws_connection_pool.h"
#include "s3/virel_s3_storage_provider.h"
#include "storage/aes_ctr_reader.h"
#include "storage/device_reader.h"
#include "storage/file_reader.h"
#include "storage/file_storage_provider.h"
#include "storage/md5_context.h"
#include "storage/overlay_patch_reader.h"
#include "storage/uuid_text.h"
#include "storage/writer.h"

namespace ImageRestoreLib {

namespace {

constexpr int kStorageKindFolder = 0;
constexpr int kStorageKindObjectStorage = 1;
constexpr int kCompressionZstd = 1;

[[noreturn]] void throw_error(std::error_code error, const std::string& what = {}) {
  throw std::system_error(error, what);
}

// Unwraps a result or throws its error as std::system_error; what names the object being read and
// becomes part of the exception's text.
template <typename T>
T take(virel::ErrorOr<T>&& result, const char* what) {
  if (!result.has_value()) throw_error(result.error(), what);
  return std::move(result).value();
}

// Going through u8string makes the path read the text as UTF-8; on Windows a plain std::string
// would be taken in the active code page, and names outside it would be garbled.
std::filesystem::path utf8_path(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

} // namespace

// file_reader_ is a plain pointer taken before the reader is moved into active_ or into the wrap.
// It lets restart(), limit() and written() reach the block reader beneath the wrap, and it is
// valid only while active_ keeps that reader alive.
PlanImageStreamVirel::PlanImageStreamVirel(std::shared_ptr<virel::NodeStorageProvider> provider,
                                           std::unique_ptr<virel::RestoreFileReader> reader,
                                           const CompactVhdxWrap& wrap, uint64_t data_offset, ShouldStop should_stop,
                                           std::shared_ptr<virel::NodeStorageReadAccess> access)
    : provider_(std::move(provider)),
      file_reader_(reader.get()),
      data_offset_(data_offset),
      should_stop_(std::move(should_stop)),
      access_(std::move(access)) {
  // A file target has a wrap, which puts the VHDX header in front of the blocks; for a disk target
  // it is empty and the block bytes are served as they are.
  if (wrap) {
    active_ = wrap(std::move(reader));
  } else {
    active_ = std::move(reader);
  }
}

int64_t PlanImageStreamVirel::size() { return static_cast<int64_t>(active_->length()); }

// Asked before each seek and each read that wants bytes. A missing access object or a missing
// is_valid function counts as a lapsed lock, so a stream made without a lock cannot read.
void PlanImageStreamVirel::check_lock() {
  if (access_ && access_->is_valid && access_->is_valid()) return;
  ok_ = false;
  virel::log_error("the read lock on the backup's storage has lapsed; reading stops");
  throw storage_lock_lapsed();
}

void PlanImageStreamVirel::seek(int64_t offset, int whence) {
  check_lock();
  auto reached = active_->seek(offset, whence);
  if (!reached.has_value()) {
    ok_ = false;
    throw_error(reached.error(), "seek");
  }
}

// A request for nothing returns before the lock is looked at. A failed read clears ok_, and it
// stays cleared until restart().
int64_t PlanImageStreamVirel::read(uint8_t* buffer, int64_t count) {
  if (count <= 0) return 0;
  check_lock();
  auto got = active_->read(buffer, static_cast<uint64_t>(count));
  if (!got.has_value()) {
    ok_ = false;
    throw_error(got.error(), "read");
  }
  return static_cast<int64_t>(*got);
}

void PlanImageStreamVirel::restart() {
  // Gives up the repeated blocks this task fetched and did not see written,
  // and drops the task's budget.
  file_reader_->restart();
  // Clearing the failure does not bring a lapsed lock back: the next seek or read asks
  // check_lock() again and fails the same way.
  ok_ = true;
}

// The budget is set on the block reader under the wrap, so it counts bytes of block data and not
// the VHDX header.
void PlanImageStreamVirel::limit(uint64_t count) { file_reader_->set_read_limit(count); }

// Turns an end position in the stream into one in the block data. With a header of 4096 bytes, end
// 12288 marks 8192 bytes as written; an end of 4096 or less covers header bytes alone and marks
// nothing, which also keeps the subtraction from wrapping.
void PlanImageStreamVirel::written(uint64_t end) {
  if (end > data_offset_) file_reader_->mark_written(end - data_offset_);
}

// A negative revision size from the plan becomes 0 before it is made unsigned. A null
// connection_pool is allowed: use_s3_storage() then takes the registered service.
PlanImageRestorerVirel::PlanImageRestorerVirel(virel::NodeStorageLock& lock, const VirelRestorePlanEntry& entry,
                                               const virel::S3Location& location, std::string key, bool is_disk_target,
                                               int overlay_mode, std::shared_ptr<virel::VirelBufferPool> pool,
                                               virel::AwsConnectionPool* connection_pool)
    : PlanImageRestorer(!is_disk_target),
      file_name_(entry.file_name),
      virel_file_id_(entry.virel_file_id),
      node_s3_storage_path_(entry.node_s3_storage_path),
      node_nas_storage_path_(entry.node_nas_storage_path),
      revision_size_(static_cast<uint64_t>(std::max<int64_t>(entry.revision_size, 0))),
      encryption_type_(static_cast<uint32_t>(entry.encryption_type)),
      block_size_(entry.block_size),
      namespace_id_(entry.namespace_id),
      lock_service_(lock),
      connection_pool_(connection_pool),
      key_(std::move(key)),
      s3_location_(location) {
  (void)overlay_mode;
  // A pool handed in must fit this plan's blocks: at least one byte of head room and buffers of at
  // least block_size_. One that does not is refused here, before any storage is touched.
  if (pool) {
    if (pool->head_room < 1) {
      throw std::runtime_error(
          fmt::format("buffer prefix in buffer pool is small, expected at least {}, got {}", 1, pool->head_room));
    }
    if (pool->buffer_size < block_size_) {
      throw std::runtime_error(fmt::format("buffer size in buffer pool is too small, expected at least {}, got {}",
                                           block_size_, pool->buffer_size));
    }
    buffer_pool_ = std::move(pool);
  } else {
    // One byte of head room lets a block object's flag byte sit in front of
    // the data, and the extra byte of capacity tells an oversized block from
    // a full one.
    buffer_pool_ = std::make_shared<virel::VirelBufferPool>(uint64_t{block_size_} + 1, 0, 1);
  }
}

PlanImageRestorerVirel::~PlanImageRestorerVirel() = default;

// The plan must name a path for the storage kind chosen, else this throws. The access object for
// object storage is not used here.
void PlanImageRestorerVirel::use_nas_storage(const std::string& nas_root, std::shared_ptr<virel::S3StorageAccess>) {
  if (node_nas_storage_path_.empty()) throw std::runtime_error("restore plan doesn't define node NAS storage path");
  if (is_share_path(nas_root)) {
    // A "\\server\share" root is no folder of this machine's file system:
    // its objects are read through the share connection the sign-in made.
    auto share = std::make_shared<ShareStorageProvider>(nas_root + "\\" + node_nas_storage_path_);
    if (!share->folder_exists()) {
      throw std::runtime_error(fmt::format("cannot restore from NAS, not a folder: {}", share->root()));
    }
    // The order matters for each storage kind: load_metadata() reads through storage_provider_,
    // and the lock is taken before that first read so that the metadata is already covered by it.
    storage_provider_ = std::move(share);
    take_storage_lock(kStorageKindFolder);
    load_metadata();
    return;
  }
  const std::filesystem::path folder = utf8_path(nas_root) / utf8_path(node_nas_storage_path_);
  std::error_code status;
  // The error_code overload does not throw, so a path that cannot be queried is reported in the
  // same way as one that is not a folder.
  if (!std::filesystem::is_directory(folder, status)) {
    throw std::runtime_error(fmt::format("cannot restore from NAS, not a folder: {}", folder.string()));
  }
  storage_provider_ = std::make_shared<virel::FileStorageProvider>(folder);
  take_storage_lock(kStorageKindFolder);
  load_metadata();
}

void PlanImageRestorerVirel::use_s3_storage(std::shared_ptr<virel::S3StorageAccess> s3_access) {
  if (node_s3_storage_path_.empty()) throw std::runtime_error("restore plan doesn't define node S3 storage path");
  virel::AwsConnectionPool& pool =
      connection_pool_ != nullptr ? *connection_pool_ : *virel::get_service<virel::AwsConnectionPool>();
  storage_provider_ = std::make_shared<virel::VirelS3StorageProvider>(std::move(s3_access), s3_location_,
                                                                      node_s3_storage_path_, pool, 1000);
  take_storage_lock(kStorageKindObjectStorage);
  load_metadata();
}

// The guard is kept in storage_lock_, so the lock lasts as long as this restorer holds it.
// create_stream() passes the guard's access object on, and through it each stream learns of a
// lapse.
void PlanImageRestorerVirel::take_storage_lock(int storage_kind) {
  virel::NodeStorageLockRequest request{storage_kind, namespace_id_};
  auto guard = virel::NodeStorageReadLockGuard::create(lock_service_, request);
  if (!guard.has_value()) {
    throw std::runtime_error(fmt::format("failed to obtain node read lock: {}", guard.error().message()));
  }
  storage_lock_ = std::move(guard).value();
}

// The block list is first built as the volume's own block order; for a file target
// apply_compact_vhdx() replaces it with the order of the compact file. The overlay index has to be
// loaded before that, since the layout is computed with it. A disk target needs neither.
void PlanImageRestorerVirel::load_metadata() {
  auto meta = storage_provider_->get_file_meta(virel::StorageAccessToken{}, virel_file_id_,
                                               static_cast<int>(encryption_type_), key_, kCompressionZstd);
  file_meta_ = take(std::move(meta), "file metadata");
  block_list_.emplace(virel::RestoreBlockList::from_meta(*file_meta_));
  if (file_meta_->patch_count != 0 && file_target) load_overlay_index();
  if (file_target) apply_compact_vhdx();
}

void PlanImageRestorerVirel::load_overlay_index() {
  auto reader = take(storage_provider_->create_storage_reader(virel::StorageAccessToken{}, virel_file_id_,
                                                              virel::ObjectKind::overlay_index),
                     "overlay index");
  // The index is collected in memory in full because parse() needs all of its bytes at once. Both
  // the copy and its completion can fail, and each is checked before the bytes are used.
  virel::StringWriter writer;
  auto copied = writer.consume(*reader);
  if (!copied.has_value()) throw_error(copied.error(), "overlay index");
  if (auto error = writer.complete()) throw_error(error, "overlay index");
  const std::string& bytes = writer.str();
  overlay_index_.emplace(
      take(virel::OverlayIndex::parse(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), block_size_),
           "overlay index"));
}

std::unique_ptr<virel::SeekableReader> PlanImageRestorerVirel::open_overlay_patches() {
  std::unique_ptr<virel::SeekableReader> stream =
      take(storage_provider_->create_storage_reader(virel::StorageAccessToken{}, virel_file_id_,
                                                    virel::ObjectKind::overlay_patch),
           "overlay patches");
  // With encryption type 1 the patches are decrypted as they are read, with an IV made from the
  // bytes of the file's UUID. The copy stops at the shorter of the two lengths, and IV bytes it
  // does not reach stay zero. With other types the stream is returned as stored.
  if (encryption_type_ == 1) {
    const std::string iv_bytes = take(virel::uuid_string_to_bytes(virel_file_id_), "overlay patches");
    virel::AesCtrReader::Iv iv{};
    std::copy_n(iv_bytes.begin(), std::min(iv_bytes.size(), iv.size()), iv.begin());
    auto decrypting = take(virel::AesCtrReader::create(std::move(stream), key_, iv), "overlay patches");
    stream = std::make_unique<virel::AesCtrReader>(std::move(decrypting));
  }
  return stream;
}

// Works out which blocks the compact VHDX stores and in which order, then rebuilds the block list
// to match. Streams and validation both follow that list, so they agree on where each block lies
// in the file.
void PlanImageRestorerVirel::apply_compact_vhdx() {
  const virel::OverlayIndex* overlay = overlay_index_ ? &*overlay_index_ : nullptr;
  auto layout =
      compute_compact_vhdx(block_size_, file_meta_->blocks, file_meta_->original_size, overlay, file_name_, new_uuid_);
  if (!layout.has_value()) {
    virel::log_error("failed to calculate compact VHDX information: {}", layout.error().message());
    throw_error(layout.error(), "compact VHDX");
  }
  CompactVhdxLayout& computed = *layout;
  const size_t patched = computed.reordering.size();
  // Each reordering entry must have its counterpart in the overlay index. A differing count would
  // mean patches going to the wrong blocks or to none, so the restore stops before anything is
  // written.
  if (patched != 0 && (!overlay_index_ || overlay_index_->entry_count() != patched)) {
    virel::log_error("VHDX restore has patches, but the index {}",
                     overlay_index_ ? "has invalid size" : "is not created");
    throw_error(virel::make_error_code(virel::VR_INTERNAL_ERROR), "compact VHDX");
  }
  const uint64_t stored = computed.stored_blocks.size();
  const uint64_t volume_size = file_meta_->original_size;
  virel::RestoreBlockList list;
  // Full blocks plus the volume's last, possibly partial one. For 3 stored blocks of 4096 and a
  // volume of 10000 bytes that is 8192 + (9999 % 4096) + 1 = 8192 + 1808 = 10000. Taking 1 off
  // before the remainder and adding it back makes a volume of whole blocks end in a full block
  // instead of an empty one. No stored blocks must give 0, as stored - 1 would wrap.
  list.length = stored == 0 ? 0 : uint64_t{block_size_} * (stored - 1) + ((volume_size - 1) % block_size_) + 1;
  list.patch_count = file_meta_->patch_count;
  list.distinct.reserve(stored);
  list.positions.reserve(stored);
  for (const virel::BlockRef& ref : computed.stored_blocks) list.add(ref.name, ref.md5);
  block_list_.emplace(std::move(list));
  block_reordering_ = std::move(computed.reordering);
  const uint64_t header_length = computed.header->size();
  // The total counts whole blocks, so the file is longer than header plus list length when the
  // last block is partial: in the example above 12288 bytes follow the header, of which 2288 are
  // padding. check_file() demands exactly this size.
  vhdx_info_ = CompactVhdxInfo{header_length, header_length + uint64_t{block_size_} * stored, block_size_,
                               make_compact_vhdx_wrap(computed.header, block_size_)};
}

std::unique_ptr<PlanImageStream> PlanImageRestorerVirel::create_stream(ShouldStop should_stop) {
  if (!storage_provider_ || !block_list_) {
    throw std::runtime_error("no storage chosen for the restore");
  }
  auto reader = std::make_unique<virel::RestoreFileReader>(*storage_provider_, *block_list_, *buffer_pool_,
                                                           static_cast<int>(encryption_type_), key_, block_size_,
                                                           nullptr, nullptr);
  // The saver exists once set_target_file() has run; a stream made before that goes without one.
  if (block_saver_) reader->set_block_saver(block_saver_);
  CompactVhdxWrap wrap;
  uint64_t data_offset = 0;
  if (vhdx_info_) {
    wrap = vhdx_info_->wrap;
    data_offset = vhdx_info_->header_length;
  }
  // The stream shares ownership of the provider, so the storage it reads from stays alive even if
  // another storage is chosen meanwhile. Without a held lock the access is null, and the stream's
  // first read throws.
  return std::make_unique<PlanImageStreamVirel>(storage_provider_, std::move(reader), wrap, data_offset,
                                                std::move(should_stop),
                                                storage_lock_ ? storage_lock_->access : nullptr);
}

// Must follow the storage choice, because the header length that shifts the base for a file target
// is known only then. Nothing is opened here: the path is remembered for apply_overlays() and an
// opener is handed to the block saver.
void PlanImageRestorerVirel::set_target_file(const std::string& path, uint64_t offset, bool is_device) {
  target_path_ = path;
  target_offset_ = offset;
  target_registered_ = true;
  // Captures by value, since the saver may call it after this method's arguments are gone.
  auto open = [path, is_device]() -> virel::ErrorOr<std::unique_ptr<virel::SeekableReader>> {
    if (is_device) {
      virel::DeviceReaderOptions options;
      options.reopen_on_retry = true;
      options.low_priority_io = true;
      auto device = virel::create_device_reader(path, 0, std::nullopt, options);
      if (!device.has_value()) return device.error();
      return std::unique_ptr<virel::SeekableReader>(std::move(device).value());
    }
    auto file = virel::FileReader::create(utf8_path(path));
    if (!file.has_value()) return file.error();
    return std::unique_ptr<virel::SeekableReader>(std::make_unique<virel::FileReader>(std::move(file).value()));
  };
  // Block positions count from the first block. In a VHDX file that block follows the header, so
  // offset 0 with a header of 4096 gives base 4096; on a disk the base is the offset itself.
  const uint64_t base = offset + (file_target && vhdx_info_ ? vhdx_info_->header_length : 0);
  block_saver_ = virel::make_restore_block_saver(std::move(open), base);
}

// Writes the patches over blocks that are already in the target, so it has to run after the
// streams' data has been written. Without patches it returns at once and needs no registered
// target.
void PlanImageRestorerVirel::apply_overlays() {
  if (!block_list_ || block_list_->patch_count == 0) return;
  if (!target_registered_) {
    virel::log_error("restore destination not registered");
    throw_error(virel::make_error_code(virel::VR_INTERNAL_ERROR), "overlays");
  }
  if (!storage_lock_ || !storage_lock_->access || !storage_lock_->access->is_valid()) {
    virel::log_error("the read lock on the backup's storage has lapsed; the overlays are not applied");
    throw storage_lock_lapsed();
  }
  virel::log_info("applying overlays on restored stream");
  std::shared_ptr<virel::SeekableReader> patches = open_overlay_patches();
  // Bounded to the volume and to each frame's block: a patch position from
  // storage never reaches bytes outside the restored volume.
  auto reader = take(virel::OverlayPatchReader::create(patches, revision_size_, block_size_), "overlay patches");
  std::unique_ptr<RestoreTarget> target;
  // open() returns a Win32 error code, with 0 for success, which becomes the system_error's code.
  if (int32_t error =
          RestoreTarget::open(*target_path_, platform::kGenericRead | platform::kGenericWrite, false, false, target)) {
    virel::log_error("unable to open {} to apply overlays", *target_path_);
    throw_error(std::error_code(error, virel::win32_category()), "overlays");
  }
  const uint64_t header = vhdx_info_ ? vhdx_info_->header_length : 0;
  uint64_t applied = 0;
  for (;;) {
    auto next = take(reader->next_patch(), "overlay patch");
    if (!next) {
      // The end of the patch stream alone does not prove that it was complete; the count from the
      // metadata does. On a mismatch the patches already written stay in the target, but the
      // restore fails and no flush is made.
      if (applied != block_list_->patch_count) {
        virel::log_error("mismatched number of patches; expected {}, applied {}", block_list_->patch_count, applied);
        throw_error(virel::make_error_code(virel::VR_INTERNAL_ERROR), "overlays");
      }
      virel::log_info("applied all {} patches", applied);
      if (int32_t error = target->flush()) {
        throw_error(std::error_code(error, virel::win32_category()), "overlays");
      }
      return;
    }
    uint64_t x = next->first;
    // Patch positions refer to the volume, while the compact file holds its blocks in another
    // order. With blocks of 4096, position 20580 is byte 100 of block 5; if block 5 is stored as
    // number 2, it becomes 100 + 2 * 4096 = 8292. A block without an entry has no place in the
    // file, so its patch ends the restore with an error.
    if (block_reordering_) {
      const auto found = block_reordering_->find(static_cast<uint32_t>(x / block_size_));
      if (found == block_reordering_->end()) {
        virel::log_error("patch dropped during block reordering");
        throw_error(virel::make_error_code(virel::VR_INTERNAL_ERROR), "overlays");
      }
      x = x % block_size_ + uint64_t{found->second} * block_size_;
    }
    const virel::VirelBufferPtr& data = next->second;
    // For a disk target the header is 0 and the patch lands at the volume's offset plus its own
    // position.
    const uint64_t position = header + target_offset_ + x;
    if (int32_t error = write_range(*target, position, data->content_begin(), data->length)) {
      virel::log_error("failed to write an overlay patch at {}", position);
      throw_error(std::error_code(error, virel::win32_category()), "overlays");
    }
    ++applied;
  }
}

// Checks cheap facts first, the file's kind and exact size, and reads the contents only when they
// hold. The result is the failure text, or none when the file passes.
std::optional<std::string> PlanImageRestorerVirel::check_file(const std::u16string& path, CheckProgress callback) {
  if (!vhdx_info_) {
    virel::log_error("VHDX info not set");
    return "VHDX info not set";
  }
  const std::filesystem::path file(path);
  std::error_code status;
  if (!std::filesystem::is_regular_file(file, status)) {
    virel::log_error("{} is not a regular file", file.string());
    return "not a regular file";
  }
  const uint64_t size = std::filesystem::file_size(file, status);
  if (status || size != vhdx_info_->total_length) {
    virel::log_error("invalid file size, expected {}, got {}", vhdx_info_->total_length, size);
    return "invalid file size";
  }
  // The open is not tested here: a stream that failed to open yields no bytes, so the validation
  // below ends with an error.
  std::ifstream stream(file, std::ios::binary);
  progress = std::move(callback);
  // validating turns on progress reports in validate_data(); the callback and the flag are set for
  // this one call and taken back after it.
  validating = true;
  auto result = validate_padding_or_volume(stream);
  validating = false;
  progress = nullptr;
  return result;
}

std::optional<std::string> PlanImageRestorerVirel::validate_padding_or_volume(std::istream& stream) {
  if (!vhdx_info_) {
    virel::log_error("VHDX info not set");
    return "VHDX info not set";
  }
  // The header's bytes are skipped, not compared; validation starts at the first stored block.
  stream.seekg(static_cast<std::streamoff>(vhdx_info_->header_length), std::ios::beg);
  if (auto error = validate_data(stream)) return error;
  const auto position = static_cast<uint64_t>(stream.tellg());
  // validate_data() sizes its last block by revision_size_, while the list's length came from the
  // metadata's original size. If the two disagree, or the stream has failed and tellg() gives -1,
  // the position does not match and the check fails.
  if (position != block_list_->length + vhdx_info_->header_length) {
    virel::log_error("internal error: invalid offset {}", position);
    return "internal error; invalid offset";
  }
  const uint64_t vhdx_block = vhdx_info_->block_size;
  // The zeros that fill up the last block: 10000 bytes in blocks of 4096 leave 1808 in the last
  // one, so 4096 - 1808 = 2288 are expected. A size that is a multiple of the block needs none.
  const uint64_t expected = revision_size_ % vhdx_block == 0 ? 0 : vhdx_block - revision_size_ % vhdx_block;
  uint64_t counted = 0;
  char chunk[128];
  for (;;) {
    // Reads at most 127 bytes, as get() keeps one for the terminating null, and stops in front of
    // a newline byte without taking it. The next call then gets nothing and ends the loop, so a
    // newline inside the padding shows up as a count that is too small.
    stream.get(chunk, sizeof chunk, '\n');
    const std::streamsize got = stream.gcount();
    if (got <= 0) break;
    for (std::streamsize i = 0; i < got; ++i) {
      if (chunk[i] != 0) {
        virel::log_error("unexpected non-zero char in VHDX padding @{}", position + counted + static_cast<uint64_t>(i));
        return "unexpected non-zero char in VHDX padding";
      }
    }
    counted += static_cast<uint64_t>(got);
  }
  if (counted != expected) {
    virel::log_error("bad VHDX zero padding length; expected {} bytes, found {}", expected, counted);
    return "bad VHDX zero padding length";
  }
  return std::nullopt;
}

// Hashes the stream from its current position, so the caller must have placed it at the first
// block. The blocks are taken in block list order, which for a file target is the compact file's
// order.
std::optional<std::string> PlanImageRestorerVirel::validate_data(std::istream& stream) {
  if (!file_meta_ || !block_list_) {
    virel::log_error("virel file meta not set");
    return "virel file meta not set";
  }
  std::vector<char> buffer(block_size_, 0);
  const uint64_t last = revision_size_ % block_size_;
  const size_t count = block_list_->positions.size();
  int64_t total = 0;
  for (size_t i = 0; i < count; ++i) {
    // All blocks are full except possibly the last: with 10000 bytes in blocks of 4096 the sizes
    // are 4096, 4096 and 1808. When the size divides evenly, last is 0 and the final block is full
    // as well.
    const uint64_t n = (i + 1 == count && last != 0) ? last : block_size_;
    stream.read(buffer.data(), static_cast<std::streamsize>(n));
    const auto got = static_cast<uint64_t>(stream.gcount());
    if (validating) {
      total += static_cast<int64_t>(got);
      if (progress) progress(total);
    }
    if (got < n) {
      virel::log_error("short read during validation @ offset {}, expected to be able to read {}",
                       i * uint64_t{block_size_} + got, revision_size_);
      return "short read";
    }
    // A new MD5 context for each block, because the list holds one digest per block. update()
    // returns an error value, so a true result means failure.
    auto md5 = virel::calc_md5();
    if (!md5.has_value() || (*md5)->update(buffer.data(), n)) {
      virel::log_error("failed to calculate MD5 hash");
      return "MD5 hash calculation failure";
    }
    auto digest = (*md5)->finish();
    if (!digest.has_value()) {
      virel::log_error("failed to calculate MD5 hash");
      return "MD5 hash calculation failure";
    }
    // The offset in the message is where the differing block starts, counted from the first block;
    // it includes neither the VHDX header nor the place within the block.
    if (!std::equal(digest->begin(), digest->end(), block_list_->positions[i]->md5.begin())) {
      return fmt::format("failed to verify data @ offset {}", i * uint64_t{block_size_});
    }
  }
  // The final report is the position in the file, so it includes the header: after 10000 bytes of
  // blocks behind a header of 4096 the callback gets 10000 and then 14096.
  if (validating && progress) progress(static_cast<int64_t>(stream.tellg()));
  return std::nullopt;
}

} // namespace ImageRestoreLib
