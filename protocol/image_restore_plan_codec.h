#pragma once
// The image restore plan as the REST interface carries it: Base64 text (no
// line breaks) of one Zstandard frame holding a serialised
// vrk::ImageRestorePlan. The service also sends the plain serialised plan
// without a frame; such bytes are taken as they are, after the two warnings
// of zstd_decompress ("Cannot decompress protobuf: ...", "Assumption:
// protobuf is not compressed.").
//
// Failures never yield a partly filled plan:
//  - VR_BAD_FORMAT: the text is not Base64, or the bytes (decompressed or
//    plain) are not a serialised plan (truncated, bad tag, a string field
//    that is not UTF-8);
//  - VR_DECOMPRESSION_FAILURE: the bytes start a Zstandard frame that is
//    corrupt, ends early or is followed by bytes that are no frame.
// The plan carries credentials and the backup's key: nothing of its content
// is logged. Stateless; safe on any thread.

#include <string>
#include <string_view>

#include "common/error_or.h"
#include "protocol/rest.pb.h"

namespace virel {

ErrorOr<vrk::ImageRestorePlan> decode_image_restore_plan(std::string_view text);

// The middle step on its own: the content of the Zstandard frames that bytes
// hold, or bytes unchanged when they do not start with a frame's magic
// number (logged as above). Failures as above.
ErrorOr<std::string> decompress_image_restore_plan(std::string bytes);

} // namespace virel
