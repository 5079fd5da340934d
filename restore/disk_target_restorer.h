#pragma once
// DiskTargetRestorer: the steps around the copy that every restore of a
// volume onto a physical disk shares, at the offset an AllocateVolume step
// reserved (the allocation record given at construction; a subclass given
// none refuses before run, since there is no disk and no offset to write at):
//   - nothing is written when the image is larger than the allocated space
//     (112), which would run into whatever follows it on the disk;
//   - after the copy the disk's properties are updated (three tries, 3 s
//     apart on the configuration's clock; a failure is logged and kept in
//     properties_error, not returned);
//   - with full validation the written range is read back from the disk
//     and checked by the plan restorer (1006 on a difference).
// The subclasses say which action they restore and where its image comes
// from: restore/image_to_disk_restorer.h (a backup's image) and
// restore/local_image_to_disk_restorer.h (a downloaded VHDX file).
//
// Threads: as restore/image_restorer.h.

#include <cstdint>
#include <memory>

#include "restore/image_restorer.h"

namespace ImageRestoreLib {

class DiskTargetRestorer : public ImageRestorer {
public:
  bool is_disk_target() override { return true; }

protected:
  DiskTargetRestorer(ImageRestoreObserver progress, const ActionExecutionInfoMap& execution_info,
                     std::shared_ptr<RestoreStateManagementConfig> config, int32_t validate,
                     std::shared_ptr<const AllocateVolumeActionExecutionInfo> allocation);

  void validate_target(ImageRestoreError& result) override;
  void finish_target(ImageRestoreError& result) override;
  void prepare_target(ImageRestoreError& result) override;
  void check_target_room(uint64_t size, ImageRestoreError& result) override;

  const std::shared_ptr<const AllocateVolumeActionExecutionInfo> allocation_;
  // The error of the last properties update that failed, 0 when the last
  // try succeeded. Set by finish_target on the driving thread.
  int32_t properties_error = 0;
};

} // namespace ImageRestoreLib
