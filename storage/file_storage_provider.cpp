/*
 * Maps an object's name and kind to one path and carries out each storage operation on that file.
 * Operations on a single object first go through object_path(), which settles folder and extension
 * and refuses names that aren't UUID texts; listing needs only the folder and extension. Reads and
 * writes then pass through the virtual create_reader() and create_writer(), so a derived class can
 * swap the file access and keep the naming. Upload contexts run put_object() on their own threads
 * and hand its result to a completion.
 */
#include "storage/file_storage_provider.h"

#include <chrono>
#include <exception>

#include <boost/asio/post.hpp>

#include "common/logging.h"
#include "storage/file_reader.h"
#include "storage/file_writer.h"
#include "storage/md5_context.h"
#include "storage/uuid_text.h"

namespace virel {

namespace {

// Errors of the file system as this layer reports them.
[[nodiscard]] std::error_code map_fs_error(const std::error_code& ec) {
  // This test must come first: a missing file usually arrives in the system or generic category
  // too and would otherwise leave as a plain system error.
  if (ec == std::errc::no_such_file_or_directory) return VR_FILE_DOES_NOT_EXIST;
  // The errno value is kept and only the category is unified, so EACCES from either category
  // compares equal for callers. No Windows numbering happens here, unlike in FileReader and
  // FileWriter.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return std::error_code(ec.value(), std::system_category());
  return VR_UNKNOWN_ERROR;
}

ErrorOr<int64_t> write_time_seconds(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::file_time_type time = std::filesystem::last_write_time(path, ec);
  if (ec) return map_fs_error(ec);
  // file_clock has an epoch of its own, so the time is moved to the system clock before seconds
  // are counted. The cast cuts towards zero: 1.9 s becomes 1.
  const auto system = std::chrono::file_clock::to_sys(time);
  return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(system.time_since_epoch()).count());
}

// A name from outside, fit for a log line.
std::string printable(const std::string& name) {
  std::string out;
  // Bytes outside printable ASCII become '?', so a line break in a name can't split the log line.
  // Bytes from 0x80 up fail one of the two tests whether char is signed or not. An 82-byte name
  // comes out as 80 characters and "...".
  for (char c : name.substr(0, 80)) out += (c >= 0x20 && c < 0x7F) ? c : '?';
  if (name.size() > 80) out += "...";
  return out;
}

// The status of a path, where a path that does not exist is no error.
std::filesystem::file_status path_status(const std::filesystem::path& path, std::error_code& ec) {
  std::filesystem::file_status status = std::filesystem::status(path, ec);
  // status() reports a missing path both as the type not_found and as an error. Clearing the error
  // lets callers tell absence from a real failure such as a denied folder.
  if (status.type() == std::filesystem::file_type::not_found) ec.clear();
  return status;
}

void log_missing(const std::filesystem::path& path, const std::error_code& ec) {
  log_error("FileStorageProvider::create_storage_reader() - file `{}` not exist or error ({})", path.string(),
            ec ? ec.message() : std::string("none"));
}

// Holds only the path and asks the file system anew on each call, so two getters may see different
// states of the object if it is rewritten in between.
class FileObjectAttributes : public NodeStorageProvider::ObjectAttributes {
public:
  explicit FileObjectAttributes(std::filesystem::path path) : path_(std::move(path)) {}

  ErrorOr<int64_t> last_modified() override { return write_time_seconds(path_); }

  ErrorOr<uint64_t> size() override {
    std::error_code ec;
    const uintmax_t n = std::filesystem::file_size(path_, ec);
    if (ec) return map_fs_error(ec);
    return static_cast<uint64_t>(n);
  }

  ErrorOr<std::array<uint8_t, 16>> content_md5() override {
    std::error_code ec;
    const std::filesystem::file_status status = path_status(path_, ec);
    // A directory or other non-regular file counts as missing, and so does a failed status query;
    // the log line keeps the actual cause.
    if (ec || !std::filesystem::is_regular_file(status)) {
      log_missing(path_, ec);
      return VR_FILE_DOES_NOT_EXIST;
    }
    ErrorOr<FileReader> reader = FileReader::create(path_);
    if (!reader.has_value()) return reader.error();
    return calc_md5_stream(reader.value());
  }

private:
  std::filesystem::path path_;
};

// Runs uploads on its own pool. It keeps a reference to the provider, which must outlive it.
class FileStorageUploadContext : public NodeStorageUploadContext {
public:
  explicit FileStorageUploadContext(FileStorageProvider& provider) : provider_(provider) {
    if (std::error_code ec = io_.start_threads("FileStorageUploadContext", std::nullopt, false))
      log_error("FileStorageUploadContext - failed to start its threads: {}", ec.message());
  }
  // Stopping here, before any member is destroyed, matters because posted uploads use provider_
  // and token_ through this.
  ~FileStorageUploadContext() override { io_.stop(); }

  void upload(const std::string& name, int kind, const uint8_t* data, uint64_t count, Completion completion) override {
    if (!completion) {
      // Nobody could learn the outcome, and calling it would end the
      // process on a pool thread: refuse the upload instead.
      log_error("FileStorageUploadContext::upload() - no completion given for `{}`; not uploaded", printable(name));
      return;
    }
    // The name is copied into the task, but data is captured as a bare pointer: the caller must
    // keep the bytes alive and unchanged until the completion has been called. The completion runs
    // on a pool thread and gets put_object()'s result, an empty error code on success.
    boost::asio::post(io_.get_executor(), [this, name, kind, data, count, completion = std::move(completion)] {
      completion(provider_.put_object(token_, name, kind, data, count));
    });
  }

private:
  FileStorageProvider& provider_;
  StorageAccessToken token_;
  IoService io_;
};

} // namespace

// Nothing is checked or created here. With the default writer, missing folders appear when an
// object is first written.
FileStorageProvider::FileStorageProvider(std::filesystem::path root, std::filesystem::path configured_folder)
    : root_(std::move(root)), configured_folder_(std::move(configured_folder)) {}

ErrorOr<std::filesystem::path> FileStorageProvider::object_folder(int kind) const {
  // This kind lives outside root_, so it is handled before the table lookup that supplies a folder
  // under root_. Its extension still comes from the table.
  if (kind == ObjectKind::configured_meta) {
    if (configured_folder_.empty()) return VR_CONFIGURATION_ERROR;
    return configured_folder_;
  }
  std::optional<ObjectKindInfo> info = object_kind_info(kind);
  if (!info) return VR_INTERNAL_ERROR;
  return root_ / std::string(info->folder);
}

ErrorOr<std::string> FileStorageProvider::object_extension(int kind) const {
  std::optional<ObjectKindInfo> info = object_kind_info(kind);
  if (!info) return VR_INTERNAL_ERROR;
  return std::string(info->extension);
}

// Composes the path for every operation on a single object. Kind errors are reported before name
// errors, so a bad kind with a bad name yields the kind's error.
ErrorOr<std::filesystem::path> FileStorageProvider::object_path(const std::string& name, int kind) const {
  ErrorOr<std::filesystem::path> folder = object_folder(kind);
  if (!folder.has_value()) return folder.error();
  ErrorOr<std::string> extension = object_extension(kind);
  if (!extension.has_value()) return extension.error();
  // This check has to stay ahead of the join below: a name holding ".." or a leading slash would
  // otherwise lead out of the folder.
  if (!is_uuid_text(name)) {
    log_error("FileStorageProvider - object name `{}` is not a UUID", printable(name));
    return VR_INVALID_PARAMETER;
  }
  return folder.value() / (name + extension.value());
}

ErrorOr<std::unique_ptr<Writer>> FileStorageProvider::create_writer(const std::filesystem::path& path) {
  ErrorOr<FileWriter> writer = FileWriter::create(path);
  if (!writer.has_value()) return writer.error();
  return std::unique_ptr<Writer>(std::make_unique<FileWriter>(std::move(writer).value()));
}

ErrorOr<std::unique_ptr<TimestampedSeekableReader>> FileStorageProvider::create_reader(
    const std::filesystem::path& path) {
  ErrorOr<TimestampedFileReader> reader = TimestampedFileReader::create(path);
  if (!reader.has_value()) return reader.error();
  return std::unique_ptr<TimestampedSeekableReader>(std::make_unique<TimestampedFileReader>(std::move(reader).value()));
}

ErrorOr<std::unique_ptr<TimestampedSeekableReader>> FileStorageProvider::create_storage_reader(StorageAccessToken,
                                                                                               const std::string& name,
                                                                                               int kind) {
  ErrorOr<std::filesystem::path> path = object_path(name, kind);
  if (!path.has_value()) return path.error();
  std::error_code ec;
  const std::filesystem::file_status status = path_status(path.value(), ec);
  // The file can still vanish between this check and the open; create_reader() then returns its
  // own error instead of VR_FILE_DOES_NOT_EXIST.
  if (!ec && std::filesystem::is_regular_file(status)) return create_reader(path.value());
  log_missing(path.value(), ec);
  return VR_FILE_DOES_NOT_EXIST;
}

ErrorOr<std::unique_ptr<Writer>> FileStorageProvider::create_storage_writer(StorageAccessToken, const std::string& name,
                                                                            int kind) {
  ErrorOr<std::filesystem::path> path = object_path(name, kind);
  if (!path.has_value()) return path.error();
  return create_writer(path.value());
}

std::unique_ptr<NodeStorageUploadContext> FileStorageProvider::create_upload_context() {
  return std::make_unique<FileStorageUploadContext>(*this);
}

// Writes the whole object in one append. With the default writer the bytes reach the object's name
// only when complete() succeeds, so readers don't see a half-written object.
std::error_code FileStorageProvider::put_object(StorageAccessToken, const std::string& name, int kind,
                                                const uint8_t* data, uint64_t count) {
  ErrorOr<std::filesystem::path> path = object_path(name, kind);
  if (!path.has_value()) return path.error();
  ErrorOr<std::unique_ptr<Writer>> made = create_writer(path.value());
  if (!made.has_value()) return made.error();
  std::unique_ptr<Writer> writer = std::move(made).value();
  if (std::error_code ec = writer->append(data, count)) {
    // A FileWriter that is merely destroyed leaves its partial file behind, so the output is
    // cancelled first. The caller gets the append error.
    writer->cancel();
    return ec;
  }
  return writer->complete();
}

std::error_code FileStorageProvider::delete_storage(StorageAccessToken, const std::string& name, int kind) {
  ErrorOr<std::filesystem::path> path = object_path(name, kind);
  if (!path.has_value()) return path.error();
  std::error_code ec;
  std::filesystem::remove(path.value(), ec);
  if (ec) return map_fs_error(ec);

  // From here on the object is gone, so trouble with tidying the folder is only logged and the
  // result stays success. For configured_meta the folder concerned is the configured one.
  const std::filesystem::path folder = path.value().parent_path();
  const bool empty = std::filesystem::is_empty(folder, ec);
  if (ec) {
    log_warning("failed to determine if NAS folder {} is empty: {}", folder.string(), ec.message());
    return {};
  }
  if (!empty) return {};
  // remove() deletes a directory only when it is empty, so an object written since the check above
  // makes this fail with a warning and isn't lost.
  std::filesystem::remove(folder, ec);
  if (ec)
    log_warning("failed to delete NAS empty folder {}: {}", folder.string(), ec.message());
  else
    log_info("deleted NAS empty folder {}", folder.string());
  return {};
}

ErrorOr<std::unique_ptr<NodeStorageProvider::ObjectAttributes>> FileStorageProvider::get_object_modified(
    StorageAccessToken, const std::string& name, int kind) {
  ErrorOr<std::filesystem::path> path = object_path(name, kind);
  if (!path.has_value()) return path.error();
  // A bad name or kind has failed by now, but a missing object shows up only when a getter is
  // called.
  return std::unique_ptr<ObjectAttributes>(std::make_unique<FileObjectAttributes>(path.value()));
}

std::error_code FileStorageProvider::list_objects(StorageAccessToken, int kind, ListCallback callback) {
  ErrorOr<std::filesystem::path> folder = object_folder(kind);
  if (!folder.has_value()) return folder.error();
  ErrorOr<std::string> extension = object_extension(kind);
  if (!extension.has_value()) return extension.error();

  std::error_code ec;
  std::filesystem::directory_iterator it(folder.value(), ec);
  // A kind folder that doesn't exist, as after delete_storage() removed the last object, ends in
  // this error and not in an empty listing. The code is the system's, not VR_FILE_DOES_NOT_EXIST.
  if (ec) return std::error_code(ec.value(), std::system_category());
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::error_code(ec.value(), std::system_category());
    const std::filesystem::path& entry = it->path();
    // extension() is the part from the last dot, so a file still being written, such as
    // "<name>.meta.partial", has ".partial" and is passed over when ".meta" is wanted.
    if (entry.extension().string() != extension.value()) continue;
    const std::string name = entry.stem().string();
    ErrorOr<int64_t> time = write_time_seconds(entry);
    if (!time.has_value()) return time.error();
    if (name.size() == 36) {
      // An error from the callback stops the listing at once and is returned unchanged, so a
      // caller can use it to end early.
      if (std::error_code result = callback(name, time.value())) return result;
    }
  }
  // A failed increment turns the iterator into the end iterator, which leaves the loop; without
  // this check a listing cut short would look complete.
  if (ec) return std::error_code(ec.value(), std::system_category());
  return {};
}

} // namespace virel
