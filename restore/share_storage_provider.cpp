/*
 * Serves the objects of a storage node from a folder on a network share, for reading only. A kind
 * and a name become a path through object_folder and object_path, and the machine opens or lists
 * that path; the access tokens are not used. Readers own their open share file, while attribute
 * objects go back to the provider and open a new reader for each question. The calls that would
 * create, change or delete an object answer VR_PERMISSION_ERROR without contacting the share.
 */
#include "restore/share_storage_provider.h"

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/logging.h"
#include "platform/shares.h"
#include "storage/md5_context.h"
#include "storage/uuid_text.h"

namespace ImageRestoreLib {

namespace {

constexpr int32_t kErrorFileNotFound = 2;
constexpr int32_t kErrorPathNotFound = 3;

std::error_code share_error(int32_t code) {
  // A missing file and a missing folder become the same storage code, so a caller can tell an
  // absent object from other failures, which keep their number.
  if (code == kErrorFileNotFound || code == kErrorPathNotFound)
    return virel::make_error_code(virel::VR_FILE_DOES_NOT_EXIST);
  return std::error_code(code, std::system_category());
}

std::string backslashes(std::string path) {
  // Gives the root one form, since object_folder appends a backslash and a folder name to it:
  // "//server/share/" becomes "\\server\share". The size check in the loop keeps the two leading
  // backslashes even when nothing follows them.
  std::replace(path.begin(), path.end(), '/', '\\');
  while (path.size() > 2 && path.back() == '\\') path.pop_back();
  return path;
}

// A name from outside, fit for a log line.
std::string printable(const std::string& name) {
  std::string out;
  // Bytes outside printable ASCII become '?', so a line break in the name cannot split the log
  // line, and a UTF-8 character of several bytes shows as several marks.
  for (char c : name.substr(0, 80)) out += (c >= 0x20 && c < 0x7F) ? c : '?';
  return out;
}

// Size and time are those found when the file was opened and are not asked for again, so they stay
// the same for the reader's life.
class ShareObjectReader final : public virel::TimestampedSeekableReader {
public:
  ShareObjectReader(std::unique_ptr<platform::ShareFile> file, uint64_t size, int64_t modified)
      : file_(std::move(file)), size_(size), modified_(modified) {}

  std::optional<uint64_t> size() override { return size_; }
  std::optional<int64_t> timestamp() override { return modified_; }

  // Nothing is sent to the share here: do_read passes an absolute offset with each call, so the
  // file needs no position of its own.
  virel::ErrorOr<uint64_t> do_seek(int64_t target) override { return static_cast<uint64_t>(target); }

  // The share may give fewer bytes a call than asked: a short read is the
  // end of the object only (the storage readers' convention).
  virel::ErrorOr<size_t> do_read(uint8_t* buffer, uint64_t count) override {
    size_t total = 0;
    while (total < count) {
      size_t got = 0;
      if (const int32_t error = file_->read_at(static_cast<uint64_t>(position) + total, buffer + total,
                                               static_cast<size_t>(count - total), got)) {
        // An error drops the count of bytes already fetched in this call; the caller gets only the
        // code.
        return share_error(error);
      }
      if (got == 0) break;
      total += got;
    }
    return total;
  }

private:
  std::unique_ptr<platform::ShareFile> file_;
  uint64_t size_;
  int64_t modified_;
};

// Holds the provider by reference, so it must not outlive it. Each question opens the object anew,
// so two answers can describe different states of a file that changes in between, and a missing
// object shows up only here.
class ShareObjectAttributes final : public virel::NodeStorageProvider::ObjectAttributes {
public:
  ShareObjectAttributes(ShareStorageProvider& provider, std::string name, int kind)
      : provider_(provider), name_(std::move(name)), kind_(kind) {}

  virel::ErrorOr<int64_t> last_modified() override {
    auto reader = provider_.create_storage_reader(virel::StorageAccessToken{}, name_, kind_);
    if (!reader.has_value()) return reader.error();
    return *reader.value()->timestamp();
  }

  virel::ErrorOr<uint64_t> size() override {
    auto reader = provider_.create_storage_reader(virel::StorageAccessToken{}, name_, kind_);
    if (!reader.has_value()) return reader.error();
    return *reader.value()->size();
  }

  virel::ErrorOr<std::array<uint8_t, 16>> content_md5() override {
    auto reader = provider_.create_storage_reader(virel::StorageAccessToken{}, name_, kind_);
    if (!reader.has_value()) return reader.error();
    // Unlike the size and the time, the hash needs the object's content to be read over the share.
    return virel::calc_md5_stream(*reader.value());
  }

private:
  ShareStorageProvider& provider_;
  std::string name_;
  int kind_;
};

// Nothing is uploaded to a share a restore reads from.
class RefusingUploadContext final : public virel::NodeStorageUploadContext {
public:
  void upload(const std::string&, int, const uint8_t*, uint64_t, Completion completion) override {
    // The completion runs before upload returns, on the caller's thread; an empty one is allowed.
    if (completion) completion(virel::make_error_code(virel::VR_PERMISSION_ERROR));
  }
};

} // namespace

ShareStorageProvider::ShareStorageProvider(std::string root, std::shared_ptr<const platform::Machine> machine)
    : root_(backslashes(std::move(root))), machine_(std::move(machine)) {}

std::shared_ptr<const platform::Machine> ShareStorageProvider::machine() const {
  // Without a machine of its own the provider looks up the current one at each call, not once at
  // construction.
  return machine_ ? machine_ : platform::current_machine();
}

bool ShareStorageProvider::folder_exists() const {
  std::vector<std::string> names;
  // Any listing error counts as absent, a refused access as much as a missing folder.
  return machine()->list_share_folder(root_, names) == 0;
}

virel::ErrorOr<std::string> ShareStorageProvider::object_folder(int kind) const {
  if (kind == virel::ObjectKind::configured_meta) return virel::make_error_code(virel::VR_CONFIGURATION_ERROR);
  const std::optional<virel::ObjectKindInfo> info = virel::object_kind_info(kind);
  if (!info) return virel::make_error_code(virel::VR_INTERNAL_ERROR);
  return root_ + "\\" + std::string(info->folder);
}

virel::ErrorOr<std::string> ShareStorageProvider::object_path(const std::string& name, int kind) const {
  virel::ErrorOr<std::string> folder = object_folder(kind);
  if (!folder.has_value()) return folder.error();
  // The name becomes part of a path, so only UUID text is let through; a separator or a relative
  // part never reaches the share.
  if (!virel::is_uuid_text(name)) {
    virel::log_error("ShareStorageProvider - object name `{}` is not a UUID", printable(name));
    return virel::make_error_code(virel::VR_INVALID_PARAMETER);
  }
  // The kind can be looked up without a check, because object_folder has already failed for a kind
  // that has no entry.
  return folder.value() + "\\" + name + std::string(virel::object_kind_info(kind)->extension);
}

virel::ErrorOr<std::unique_ptr<virel::TimestampedSeekableReader>> ShareStorageProvider::create_storage_reader(
    virel::StorageAccessToken, const std::string& name, int kind) {
  virel::ErrorOr<std::string> path = object_path(name, kind);
  if (!path.has_value()) return path.error();
  std::unique_ptr<platform::ShareFile> file;
  if (const int32_t error = machine()->open_share_file(path.value(), file)) {
    virel::log_error("ShareStorageProvider - unable to open `{}`: {}", path.value(), virel::win_error_text(error));
    return share_error(error);
  }
  uint64_t size = 0;
  // Size and time come from the open file, not from the path, so they belong to the file the
  // reader will read. If either fails, the file is released on return.
  if (const int32_t error = file->size(size)) return share_error(error);
  int64_t modified = 0;
  if (const int32_t error = file->last_write_time(modified)) return share_error(error);
  return std::unique_ptr<virel::TimestampedSeekableReader>(
      std::make_unique<ShareObjectReader>(std::move(file), size, modified));
}

virel::ErrorOr<std::unique_ptr<virel::Writer>> ShareStorageProvider::create_storage_writer(virel::StorageAccessToken,
                                                                                           const std::string&, int) {
  return virel::make_error_code(virel::VR_PERMISSION_ERROR);
}

std::unique_ptr<virel::NodeStorageUploadContext> ShareStorageProvider::create_upload_context() {
  return std::make_unique<RefusingUploadContext>();
}

std::error_code ShareStorageProvider::put_object(virel::StorageAccessToken, const std::string&, int, const uint8_t*,
                                                 uint64_t) {
  return virel::make_error_code(virel::VR_PERMISSION_ERROR);
}

std::error_code ShareStorageProvider::delete_storage(virel::StorageAccessToken, const std::string&, int) {
  return virel::make_error_code(virel::VR_PERMISSION_ERROR);
}

virel::ErrorOr<std::unique_ptr<virel::NodeStorageProvider::ObjectAttributes>> ShareStorageProvider::get_object_modified(
    virel::StorageAccessToken, const std::string& name, int kind) {
  // The path is built only to refuse a bad name or kind early; it is not kept, and whether the
  // object exists is not checked.
  virel::ErrorOr<std::string> path = object_path(name, kind);
  if (!path.has_value()) return path.error();
  return std::unique_ptr<ObjectAttributes>(std::make_unique<ShareObjectAttributes>(*this, name, kind));
}

std::error_code ShareStorageProvider::list_objects(virel::StorageAccessToken, int kind, ListCallback callback) {
  virel::ErrorOr<std::string> folder = object_folder(kind);
  if (!folder.has_value()) return folder.error();
  const std::string extension(virel::object_kind_info(kind)->extension);
  std::vector<std::string> names;
  if (const int32_t error = machine()->list_share_folder(folder.value(), names)) return share_error(error);
  for (const std::string& entry : names) {
    // Keeps names made of 36 characters, the length of UUID text, plus exactly the kind's
    // extension, compared case-sensitively; other files in the folder are passed over without an
    // error.
    if (entry.size() != 36 + extension.size() || entry.compare(36, std::string::npos, extension) != 0) continue;
    // The first error from the callback ends the listing and is returned as its result.
    if (std::error_code result = callback(entry.substr(0, 36), 0)) return result;
  }
  return {};
}

} // namespace ImageRestoreLib
