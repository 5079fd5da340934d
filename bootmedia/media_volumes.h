#pragma once
// The volumes boot media can be made on: those of the machine's removable
// (USB) disks, and of them the ones offered as USB targets.
//
// Each call runs a full storage discovery; callers ask once per need, on
// any thread (the page on a worker). Discovery failures only shorten the
// list.

#include <string>
#include <vector>

#include "disk/storage_layout.h"

namespace bootmedia {

// The layout's volumes disk by disk in the layout's disk order, of every
// disk or of removable ones only.
std::vector<virel::StorageDiskVolume> list_media_volumes(bool removable_only);

struct UsbTarget {
  std::string text; // "LABEL (E:\) [14GB] MBR, FAT32"
  virel::StorageDiskVolume volume;
};

// The volumes offered as USB targets, in order: a drive letter and from 3
// to 32 whole GiB (so 32.99 GiB is offered, 33 GiB is not); each one left
// out is logged with its text.
std::vector<UsbTarget> usb_targets(const std::vector<virel::StorageDiskVolume>& volumes);

} // namespace bootmedia
