/*
 * Serves a volume held in a local VHDX file as streams of bytes, and compares a restored volume
 * with that file. open() settles which path works and records it with the volume's length.
 * create_stream() then repeats the whole layout check through data_partition() on a newly opened
 * file and refuses one whose length has changed. The streams hand the text of a failed read back
 * to the restorer that made them, so it must outlive them. validate_data() reads through the same
 * kind of stream, so it too depends on a successful open().
 */
#include "restore/plan_image_restorer_local_vhdx.h"

#include <algorithm>
#include <array>
#include <ios>
#include <istream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "common/logging.h"
#include "platform/machine.h"
#include "platform/win_error.h"
#include "restore/vhdx/vhdx_reader.h"
#include "storage/file_reader.h"
#include "storage/gpt_partition_table.h"
#include "storage/restricted_reader.h"

namespace ImageRestoreLib {

namespace {

constexpr size_t kCompareChunk = 1024 * 1024;

// PARTITION_BASIC_DATA_GUID {EBD0A0A2-B9E5-4433-87C0-68B6B72699C7} as a
// partition entry stores it.
constexpr std::array<uint8_t, 16> kBasicDataType = {0xa2, 0xa0, 0xd0, 0xeb, 0xe5, 0xb9, 0x33, 0x44,
                                                    0x87, 0xc0, 0x68, 0xb6, 0xb7, 0x26, 0x99, 0xc7};

// Where the file name of a Windows or POSIX path starts.
size_t file_name_start(const std::string& path) {
  const size_t separator = path.find_last_of("\\/");
  return separator == std::string::npos ? 0 : separator + 1;
}

// Dots in folder names do not count: for "D:\v1.2\vol" the search starts at "vol" and finds none,
// so open() tries "D:\v1.2\vol.vhdx" first.
bool has_extension(const std::string& path) { return path.find('.', file_name_start(path)) != std::string::npos; }

// Removes the last dot of the file name and what follows it, so "a.b.vhdx" becomes "a.b". A path
// whose last dot lies in a folder name comes back unchanged.
std::string without_extension(const std::string& path) {
  const size_t dot = path.rfind('.');
  return dot == std::string::npos || dot < file_name_start(path) ? path : path.substr(0, dot);
}

// The file behind a path of the machine's (a download on "D:\..."); a
// path no volume holds is tried as it is and fails to open.
std::string host_path(const std::string& path) {
  std::string resolved;
  return platform::current_machine()->resolve_windows_path(path, resolved) == 0 ? resolved : path;
}

ImageRestoreError internal(const std::string& message) {
  return ImageRestoreError(platform::kErrorInternalError, message);
}

// The volume's bytes in the VHDX file that path names (for the log lines),
// or the error that stops the restore, logged.
std::unique_ptr<virel::KnownSizeSeekableReader> data_partition(virel::FileReader file, const std::string& path,
                                                               ImageRestoreError& error) {
  // Each reader is moved into the next one: the file into the virtual disk, the disk into the
  // partition, the partition into the cut at the end. The caller therefore owns the whole chain
  // through the one returned pointer.
  auto vhdx = vkvhdx::read_vhdx(std::make_unique<virel::FileReader>(std::move(file)));
  if (!vhdx.has_value()) {
    virel::log_error("failed to read VHDX file `{}`: {}", path, vhdx.error().message());
    error = internal("failed to read VHDX file");
    return nullptr;
  }
  // Copied out here because the VHDX reader is moved away when the partition is restricted below.
  const std::optional<vkvhdx::DataPartitionItem> item = vhdx.value()->image_info().data_partition_item;
  auto table = virel::read_gpt_partition_table(*vhdx.value());
  if (!table.has_value()) {
    virel::log_error("failed to read GPT partitions: {}", table.error().message());
    error = internal("failed to read GPT partitions");
    return nullptr;
  }
  auto& partitions = table.value().partitions;
  if (partitions.size() != 2) {
    virel::log_error("unexpected number of GPT partitions: got {}, expected 2", partitions.size());
    error = internal("unexpected number of GPT partitions");
    return nullptr;
  }
  // The second entry's type is the one that is checked; the first partition may be of any type.
  if (partitions[1].type_guid != kBasicDataType) {
    virel::log_error("unexpected partition type");
    error = internal("unexpected partition type");
    return nullptr;
  }
  std::unique_ptr<virel::KnownSizeSeekableReader> data;
  try {
    // restrict() reports failure by throwing, unlike the steps around it, so the catch turns the
    // exception into the same logged error and null result.
    data = partitions[1].restrict(std::move(vhdx.value()));
  } catch (const std::system_error& failure) {
    virel::log_error("failed to restrict readed to GPT data partition: {}", failure.code().message());
    error = internal("failed to restrict partition");
    return nullptr;
  }
  // Without an item the whole partition is served. With one, length() of the new reader is what
  // open() records and what validate_data() compares up to.
  if (item) {
    auto restricted = virel::KnownSizeRestrictedReader::create(std::move(data), 0, item->value12);
    if (!restricted.has_value()) {
      virel::log_error("failed to restrict readed to GPT data partition: {}", restricted.error().message());
      error = internal("failed to restrict partition");
      return nullptr;
    }
    data = std::move(restricted.value());
  }
  error = ImageRestoreError();
  return data;
}

// Gives one task the volume's bytes, within a budget when limit() has set one. delivered_ counts
// the bytes read since the last limit(), seek() or restart(). A failed seek clears ok_ until
// restart(), while a failed read leaves it set.
class LocalVhdxStream final : public PlanImageStream {
public:
  LocalVhdxStream(PlanImageRestorerLocalVhdx& owner, std::unique_ptr<virel::KnownSizeSeekableReader> data)
      : owner_(owner), data_(std::move(data)) {}

  int64_t size() override { return static_cast<int64_t>(data_->length()); }
  void seek(int64_t offset, int whence) override {
    auto reached = data_->seek(offset, whence);
    if (!reached.has_value()) {
      ok_ = false;
      throw std::ios_base::failure("failed to seek in the backed up GPT data partition: " + reached.error().message());
    }
    delivered_ = 0;
  }
  int64_t read(uint8_t* buffer, int64_t count) override {
    // The smaller of the request and what is left of the budget: with limit_ 100 and delivered_
    // 60, a request for 64 bytes asks the reader for 40. A negative count becomes 0, and a spent
    // budget returns 0 just as the end of the data would.
    const uint64_t wanted = std::min<uint64_t>(static_cast<uint64_t>(std::max<int64_t>(count, 0)), limit_ - delivered_);
    if (wanted == 0) return 0;
    auto read = data_->read(buffer, wanted);
    if (!read.has_value()) {
      const std::string text = read.error().message();
      virel::log_error("error reading backed up GPT data partition: {}", text);
      // Recorded before the throw, so read_failure() already holds the text when the task handles
      // the exception.
      owner_.read_failed(text);
      throw std::ios_base::failure("error reading backed up GPT data partition: " + text);
    }
    delivered_ += read.value();
    return static_cast<int64_t>(read.value());
  }
  // Lifts the budget and clears a failed seek, but leaves the reader where it stands; the next
  // task has to seek to its own start.
  void restart() override {
    limit_ = UINT64_MAX;
    delivered_ = 0;
    ok_ = true;
  }
  bool ok() override { return ok_; }
  void limit(uint64_t count) override {
    limit_ = count;
    delivered_ = 0;
  }
  void use_single_block_sources() override {}

private:
  PlanImageRestorerLocalVhdx& owner_;
  std::unique_ptr<virel::KnownSizeSeekableReader> data_;
  uint64_t limit_ = UINT64_MAX;
  uint64_t delivered_ = 0;
  bool ok_ = true;
};

} // namespace

// For "D:\vol" the tries are "D:\vol.vhdx" and then "D:\vol"; for "D:\vol.bak" they are that path
// and then "D:\vol". A failed first try is logged, but it becomes an error only when the second
// fails too.
ImageRestoreError PlanImageRestorerLocalVhdx::open(const std::string& backup_filepath) {
  std::string path = has_extension(backup_filepath) ? backup_filepath : backup_filepath + ".vhdx";
  auto file = virel::FileReader::create(host_path(path));
  if (!file.has_value()) {
    virel::log_error("failed to open backup file `{}` ({}); reattempting without extension", path,
                     file.error().message());
    path = without_extension(path);
    file = virel::FileReader::create(host_path(path));
  }
  if (!file.has_value()) {
    virel::log_error("failed to open backup file `{}` ({})", backup_filepath, file.error().message());
    return internal("failed to open backup file");
  }
  ImageRestoreError error;
  auto data = data_partition(std::move(file.value()), path, error);
  if (!data) return error;
  // Set only after the layout has passed, because create_stream() takes a non-empty host_path_ as
  // the sign that open() succeeded.
  host_path_ = host_path(path);
  data_length_ = data->length();
  return ImageRestoreError();
}

std::optional<std::string> PlanImageRestorerLocalVhdx::read_failure() const {
  std::lock_guard<std::mutex> lock(failure_mutex_);
  return read_failure_;
}

void PlanImageRestorerLocalVhdx::read_failed(const std::string& text) {
  std::lock_guard<std::mutex> lock(failure_mutex_);
  read_failure_ = text;
}

std::unique_ptr<PlanImageStream> PlanImageRestorerLocalVhdx::create_stream(ShouldStop) {
  if (host_path_.empty()) throw std::logic_error("the backup file has not been opened");
  auto file = virel::FileReader::create(host_path_);
  if (!file.has_value()) {
    throw std::runtime_error(fmt::format("failed to open backup file `{}` ({})", host_path_, file.error().message()));
  }
  ImageRestoreError error;
  auto data = data_partition(std::move(file.value()), host_path_, error);
  if (!data) throw std::runtime_error(error.message);
  // Work is laid out by the length open() reported, so a file that now yields another length must
  // not be read by those bounds.
  if (data->length() != data_length_) throw std::runtime_error("the backup file changed during the restore");
  return std::make_unique<LocalVhdxStream>(*this, std::move(data));
}

std::optional<std::string> PlanImageRestorerLocalVhdx::check_file(const std::u16string&, CheckProgress) {
  return "a local volume image restores onto a disk only";
}

std::optional<std::string> PlanImageRestorerLocalVhdx::validate_padding_or_volume(std::istream&) {
  return "a local volume image restores onto a disk only";
}

std::optional<std::string> PlanImageRestorerLocalVhdx::validate_data(std::istream& target) {
  std::unique_ptr<PlanImageStream> source;
  try {
    source = create_stream(nullptr);
  } catch (const std::exception& error) {
    virel::log_error("cannot read the backup file to validate the restore: {}", error.what());
    return "unable to read the backup file";
  }
  std::vector<uint8_t> expected(kCompareChunk);
  std::vector<char> found(kCompareChunk);
  uint64_t offset = 0;
  while (offset < data_length_) {
    // The last step takes what remains: 2.5 MiB of data is compared as 1 MiB, 1 MiB and 0.5 MiB.
    const int64_t want = static_cast<int64_t>(std::min<uint64_t>(kCompareChunk, data_length_ - offset));
    int64_t got = 0;
    try {
      got = source->read(expected.data(), want);
    } catch (const std::exception&) {
      return "unable to read the backup file";
    }
    // The stream may return fewer bytes without throwing; that counts as a failure of the backup
    // file, not as a difference in the target.
    if (got != want) return "unable to read the backup file";
    target.read(found.data(), want);
    if (target.gcount() != want) {
      virel::log_error("the restored volume ends at offset {}, before the backup's {} bytes", offset + target.gcount(),
                       data_length_);
      return "the restored volume is shorter than the backup";
    }
    const auto end = expected.begin() + want;
    // The target's bytes arrive as char, which may be signed: 0xff would then be -1 and never
    // equal 255, hence the cast.
    const auto differs = std::mismatch(expected.begin(), end, found.begin(),
                                       [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); });
    if (differs.first != end) {
      virel::log_error("the restored volume differs from the backup at offset {}",
                       offset + static_cast<uint64_t>(differs.first - expected.begin()));
      return "the restored volume differs from the backup";
    }
    offset += static_cast<uint64_t>(want);
  }
  // Reached when the first data_length_ bytes agree; what the target holds beyond them is not
  // compared.
  return std::nullopt;
}

} // namespace ImageRestoreLib
