/*
 * Changes a boot image by mounting it, editing the mounted tree and writing it back, then mounts
 * it once more to check the result. Injection::run drives the steps in that fixed order; once
 * servicing is up, its exits go through finish, directly or by way of discard. That releases the
 * servicing object and then copies its log, whose path rotate_inject_log chose before servicing
 * started. find_inf_files stands apart and can supply the driver list a request carries.
 */
#include "bootmedia/image_injection.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>

#include "common/logging.h"
#include "platform/image_servicing.h"
#include "platform/win_error.h"

namespace bootmedia {
namespace {

namespace fs = std::filesystem;
using ImageRestoreLib::ImageRestoreError;
using platform::HResult;

constexpr const char* kLogStem = "pv_injectlog";

// "\Windows\System32\x" below the mount folder.
fs::path target_in_tree(const std::string& mount_folder, const std::string& target) {
  // Leading separators must go: joining an absolute path onto mount_folder would replace it, and
  // the file would land outside the image. "\Windows\System32\x" on "/mnt" gives
  // "/mnt/Windows/System32/x".
  std::string relative = target;
  for (char& c : relative)
    if (c == '\\') c = '/';
  while (!relative.empty() && relative.front() == '/') relative.erase(0, 1);
  return fs::path(mount_folder) / relative;
}

// One run over one request. The request and the reporter are held by reference, so both must
// outlive the object.
class Injection {
public:
  Injection(const ImageInjectionRequest& request, const MediaReporter& status) : request_(request), status_(status) {}

  ImageRestoreError run() {
    log_path_ = rotate_inject_log();
    std::error_code ec;
    if (!fs::exists(request_.image_file, ec)) {
      // exists gives false both for an absent file and for a failed check; ec tells them apart,
      // and only an absent file gets the fixed not-found code.
      int32_t error = ec ? platform::win_error_from_errno(ec.value()) : platform::kErrorFileNotFound;
      std::string text = virel::win_error_text(error);
      virel::log_error("WIM error: [{}, {}]", error, text);
      return ImageRestoreError(error, text);
    }
    HResult hr = 0;
    dism_ = platform::initialize_image_servicing(log_path_, hr);
    if (!dism_) {
      run_dism_logged(log_path_);
      return ImageRestoreError(hr, "failed to initialize dism");
    }
    hr =
        dism_->mount_image(request_.image_file, request_.mount_folder, request_.image_index, platform::kMountReadWrite);
    if (hr != 0) {
      // A mount left over from an interrupted run holds the folder.
      dism_->unmount_image(request_.mount_folder, platform::kUnmountDiscard);
      hr = dism_->mount_image(request_.image_file, request_.mount_folder, request_.image_index,
                              platform::kMountReadWrite);
      // Mounting is retried only once. This run has nothing mounted at this point, so it leaves
      // through finish, not discard.
      if (hr != 0) return finish(ImageRestoreError(hr, "failed to mount image"));
    }
    for (const auto& [source, target] : request_.copy_list) {
      fs::path to = target_in_tree(request_.mount_folder, target);
      // copy_file creates no folders: a target whose parent is missing from the image fails, and
      // continue_on_error does not cover copies.
      fs::copy_file(source, to, fs::copy_options::overwrite_existing, ec);
      if (ec) {
        virel::log_error("failed to copy files {} {}", source, to.string());
        return discard(ImageRestoreError(platform::win_error_from_errno(ec.value()), "failed to copy files"));
      }
    }
    if (!request_.driver_files.empty()) {
      std::unique_ptr<platform::ServicingSession> session;
      hr = dism_->open_session(request_.mount_folder, session);
      if (hr != 0) return discard(ImageRestoreError(hr, "fail to create session."));
      // Every driver is added before the one commit: a commit writes the
      // image file, which no discard undoes, so a refusal after a commit
      // would leave the drivers before it in an image said to be unchanged.
      for (const auto& driver : request_.driver_files) {
        HResult added = session->add_driver(driver, true);
        if (added == 0) continue;
        if (!request_.continue_on_error) return discard(ImageRestoreError(added, "failed to add driver"));
        skipped("driver " + driver, added);
      }
      HResult committed = session->commit(0);
      if (committed != 0) {
        // When errors are tolerated, a failed session commit still goes on to the unmount below,
        // which commits what the mounted tree holds.
        if (!request_.continue_on_error) return discard(ImageRestoreError(committed, "failed to commit driver"));
        skipped("the drivers' commit", committed);
      }
    }
    hr = dism_->unmount_image(request_.mount_folder, platform::kUnmountCommit | platform::kCommitGenerateIntegrity);
    if (hr != 0) {
      virel::log_error("Failed to commit the ZuvirER image: [{:#x}]", static_cast<uint32_t>(hr));
      return discard(ImageRestoreError(hr, "failed to commit image"));
    }
    // The image file is already written by now, so a failure of this check is reported but not
    // undone. A mount that succeeds is discarded, as it was only a test.
    hr = dism_->mount_image(request_.image_file, request_.mount_folder, request_.image_index,
                            platform::kMountCheckIntegrity);
    if (hr == 0) {
      dism_->unmount_image(request_.mount_folder, platform::kUnmountDiscard);
      return finish(ImageRestoreError());
    }
    virel::log_error("Failed to verify the ZuvirER image: [{:#x}]", static_cast<uint32_t>(hr));
    return finish(ImageRestoreError(hr, "Failed to verify the ZuvirER image"));
  }

private:
  void skipped(const std::string& what, HResult hr) {
    ImageRestoreError error(hr, "");
    virel::log_warning("Skipped {}: {}", what, error.system_message_utf8);
    status_.report(kInjectionErrors, error.system_message_utf8);
  }

  ImageRestoreError discard(ImageRestoreError error) {
    // The unmount's own result is dropped so that the caller gets the error that led here.
    dism_->unmount_image(request_.mount_folder, platform::kUnmountDiscard);
    return finish(std::move(error));
  }

  ImageRestoreError finish(ImageRestoreError error) {
    // The servicing object goes first, so that it is released before its log is read.
    dism_.reset();
    run_dism_logged(log_path_);
    return error;
  }

  const ImageInjectionRequest& request_;
  const MediaReporter& status_;
  std::string log_path_;
  std::unique_ptr<platform::ImageServicing> dism_;
};

} // namespace

ImageRestoreError inject_drivers_into_image(const ImageInjectionRequest& request, const MediaReporter& status) {
  return Injection(request, status).run();
}

std::vector<std::string> find_inf_files(const std::string& folder) {
  // The whole name must match: "a.INF" is taken, "a.inf.bak" is not.
  static const std::regex inf(".*\\.inf", std::regex::icase);
  std::vector<std::string> found;
  try {
    // Both the start and each step of the walk can throw; found is declared outside the try, so
    // earlier matches survive.
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
      if (!it->is_regular_file()) continue;
      if (std::regex_match(it->path().filename().string(), inf)) found.push_back(it->path().string());
    }
  } catch (const std::exception& e) {
    virel::log_error("Error attempting to query drivers. {}", e.what());
  }
  return found;
}

std::string rotate_inject_log() {
  std::error_code ec;
  fs::path folder = fs::temp_directory_path(ec);
  fs::path current = folder / (std::string(kLogStem) + ".log");
  auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  fs::path rotated = folder / fmt::format("{}_{}.log", kLogStem, seconds);
  if (fs::exists(current, ec)) {
    fs::rename(current, rotated, ec);
    if (ec) virel::log_error("failed to rotate [{}] logfile", current.string());
  }
  return current.string();
}

void run_dism_logged(const std::string& log_path) {
  constexpr size_t kChunk = 1 << 20;
  virel::log_info("DISM Output Start:");
  try {
    std::ifstream in(log_path, std::ios::binary);
    if (in) {
      std::string buffer(kChunk, '\0');
      while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(kChunk));
        std::streamsize got = in.gcount();
        // The last read is usually short and sets the stream's fail state, so the count decides,
        // not the stream: 2.5 MiB gives two full records and one of half a MiB.
        if (got <= 0) break;
        virel::log_info("{}", std::string_view(buffer.data(), static_cast<size_t>(got)));
      }
    }
  } catch (const std::exception& e) {
    virel::log_error("Error collecting DISM output, [{}]", e.what());
  }
  virel::log_info("DISM Output End:");
}

} // namespace bootmedia
