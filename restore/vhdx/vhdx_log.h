#pragma once
// The check of a VHDX file's log region: whether it holds a valid sequence
// of entries (MS-VHDX 2.3.3), which would mean updates the file never had
// applied. The log comes from the file, so a crafted one must not cost more
// than a pass over it: each entry's header fields (signature, a length in
// whole 4 KiB units that the log holds, no further entry header inside that
// length, the log's identifier) are checked before its checksum, so that the
// entries whose checksum is computed never overlap, and the sequences are
// followed through links computed once.
//
// Stateless; any thread.

#include <cstdint>
#include <vector>

#include "restore/vhdx/vhdx_format.h"

namespace vkvhdx {

// True when the log holds entries with consecutive sequence numbers, each
// following the one before in the log (wrapping at its end), from the entry
// that one of them names as its tail up to that one. checksummed, when
// given, is set to the number of bytes whose checksum was computed.
bool log_has_valid_sequence(const std::vector<uint8_t>& log, const Guid& log_guid, uint64_t* checksummed = nullptr);

} // namespace vkvhdx
