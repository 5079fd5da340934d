#pragma once
// ObjectVerifier: checks a restored volume, or the VHDX file of a download,
// block by block against the check values of its block-level plan. A reader
// thread reads the next block (BlockReader over a SequentialBlockSource)
// while the caller's thread hashes the previous one: the first eight bytes
// of a block's SHA-256 must equal the check value that the revision holding
// the block keeps for it.
//
// verify (plan, first_block, stream, progress) reads the stream from its
// current position as blocks first_block .. last of the plan and returns
//   0: every block was read and hashed (mismatches only reach the callback);
//   3: the stream ended before the plan's last block; what arrives of the
//      last block itself, however short or even nothing, is padded with
//      zeros to the block size and verified like the others;
//   4: reading or hashing raised an exception ("ObjectVerifier exception
//      while reading volume data: <text>" in the log);
//   5: the callback answered false.
// verify_vhdx (plan, vhdx_stream, stream, progress) finds the volume inside
// a VHDX file through the VHDX view over vhdx_stream: 2 when that fails
// ("ObjectVerifier error while attempting to determine volume offset:
// <text>"), 1 when the volume's offset is not a multiple of the block size,
// else verify from the volume's first block. stream is positioned at the
// volume's offset first, so that one stream may serve both.
//
// Nothing is thrown. The callback runs on the caller's thread after every
// block; the reader thread is joined before either call returns. The plan is
// only read.

#include <cstdint>
#include <functional>
#include <istream>
#include <string>

#include "plan/restore_plan.h"

namespace ImageRestoreLib {

class ObjectVerifier {
public:
  struct ProgressInfo {
    uint64_t block_size = 0;
    uint64_t block_count = 0; // blocks to verify in this run
    uint64_t blocks_done = 0; // blocks verified before this one
    bool mismatch = false;    // this block's hash differs
    // The latest mismatch: "calculated <ABCD...> expected abcd...", the
    // calculated bytes in upper and the expected ones in lower case; empty
    // until the first.
    std::string message;
  };
  using Progress = std::function<bool(const ProgressInfo&)>;

  static constexpr unsigned kVerified = 0;
  static constexpr unsigned kMisalignedVolume = 1;
  static constexpr unsigned kNoVolumeOffset = 2;
  static constexpr unsigned kStreamEnded = 3;
  static constexpr unsigned kReadFailed = 4;
  static constexpr unsigned kStopped = 5;

  static unsigned verify(const RestorePlan& plan, uint64_t first_block, std::istream& stream, const Progress& progress);
  static unsigned verify_vhdx(const RestorePlan& plan, std::istream& vhdx_stream, std::istream& stream,
                              const Progress& progress);
};

} // namespace ImageRestoreLib
