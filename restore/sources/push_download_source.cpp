#include "restore/sources/push_download_source.h"

namespace ImageRestoreLib {

// Out of line so that the vtable lives in this library.
PushDownloadSource::~PushDownloadSource() = default;

} // namespace ImageRestoreLib
