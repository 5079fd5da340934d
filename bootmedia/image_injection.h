#pragma once
// Puts files and driver packages into the boot image of a recovery
// environment through the image servicing interface (platform/
// image_servicing.h): mount read-write (clearing a mount left by an earlier
// run), copy the files, add every driver and commit them once, commit the
// image with an integrity table, then prove it with a mount that checks the
// table.
//
// Failure meaning: the result's code is 0 for done, else a Windows error
// number or the interface's HRESULT with a fixed message. A failed copy, a
// refused driver or a failed drivers' commit (unless continue_on_error) and
// a failed final commit discard the mounted changes before anything was
// written: the image file is then as it was, whichever driver was refused.
// A driver (or the drivers' commit) skipped under continue_on_error reports
// status 2.
//
// One injection at a time per mount folder; runs on the media job's worker
// thread. The servicing log goes to the temporary folder as pv_injectlog.log
// (an earlier one renamed pv_injectlog_<seconds>.log) and is copied into the
// program log.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "bootmedia/media_status.h"
#include "common/errors.h"

namespace bootmedia {

struct ImageInjectionRequest {
  std::string work_folder;
  std::string image_file;
  std::string mount_folder;
  uint32_t image_index = 1;
  std::vector<std::string> driver_files;
  // Source file to its place below the image root ("\Windows\System32\x").
  std::map<std::string, std::string> copy_list;
  bool continue_on_error = false;
};

ImageRestoreLib::ImageRestoreError inject_drivers_into_image(const ImageInjectionRequest& request,
                                                             const MediaReporter& status);

// Every regular file below folder whose name ends in ".inf" (any case), in
// the walk's order; what was found before a failing walk (logged).
std::vector<std::string> find_inf_files(const std::string& folder);

// The path of the current servicing log, after moving an existing one aside.
std::string rotate_inject_log();

// Copies a servicing log into the program log, 1 MiB per record.
void run_dism_logged(const std::string& log_path);

} // namespace bootmedia
