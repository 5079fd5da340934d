#pragma once
// Block objects: the stored form of one block of a backed-up file (kind
// block, "blocks/<name>.data"):
//
//   offset 0: flags; low four bits 0 = payload stored raw, else one zstd frame
//   offset 1: payload
//
// With encryption type 1 the whole object, flags byte included, is
// AES-256-CTR encrypted with the block's 16-byte name as the initial counter;
// type 0 is clear; other types are refused. Both routines keep no state and
// may run on any thread; the zstd context belongs to the calling thread.

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include <zstd.h>

#include "common/error_or.h"
#include "storage/aes_ctr_reader.h"
#include "storage/node_storage_provider.h"
#include "storage/uuid_text.h"
#include "storage/virel_buffer.h"

namespace virel {

using BlockName = Uuid16;

// The 16 bytes of a block name text (the bytes it was formatted from).
// Returns false when the text is no UUID.
bool iv_from_block_name(AesCtrReader::Iv& out, const std::string& name);

// The decrypted object from its first byte. Provider failures come back
// unchanged; VR_INVALID_PARAMETER for an encryption type other than 0 or 1.
ErrorOr<std::unique_ptr<SeekableReader>> open_block_reader(StorageAccessToken token, NodeStorageProvider& provider,
                                                           const BlockName& name, int encryption_type,
                                                           const std::string& key);

// A pooled buffer whose content is the block's data, at the payload start.
// The pool needs a head room of at least 1 byte (else VR_INTERNAL_ERROR) and
// a capacity above the largest block it must hold: a raw object that does not
// fit in the buffer fails with VR_BAD_BLOCK_SIZE instead of being cut, a zstd
// payload that does not fit with VR_DECOMPRESSION_FAILURE. An object without
// even its flags byte is VR_BAD_STORAGE_DATA.
ErrorOr<VirelBufferPtr> read_virel_block(VirelBufferPool& pool, ZSTD_DCtx* zstd_context, StorageAccessToken token,
                                         NodeStorageProvider& provider, const BlockName& name, int encryption_type,
                                         const std::string& key);

} // namespace virel
