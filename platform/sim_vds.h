#pragma once
// The simulated machine's Virtual Disk Service (inside the platform layer
// only), over the same disks and volumes as the rest of the machine: a basic
// provider with one pack per disk image (its disk and its partition
// volumes) and, when state.json holds volumes with extents of their own, a
// dynamic provider with one pack of those. Each query takes a fresh
// snapshot of the machine; changes act on the images at once. Scripted
// faults: interface "vds" (keys in platform/README.md).

#include <memory>

#include "platform/sim_disks.h"
#include "platform/vds.h"

namespace platform::sim {

HResult create_vds_loader(std::shared_ptr<const SimState> state, std::shared_ptr<VdsServiceLoader>& loader);

} // namespace platform::sim
