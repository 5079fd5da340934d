#pragma once
// PushDownloadSource: where the restore plan source gets the stored bytes of
// a run of blocks. It does not care whether a revision object lives on a
// network share or in object storage; it hands its filter chain to a
// download source, which appends the device that delivers one byte range of
// one revision object. The chain is complete once push returns.
//
// A source belongs to one restore task and is used by that task's thread
// only. Each restore task makes its own source through a factory, handing it
// its own cancel check: sources consult the check only after a failure, to
// learn whether to give up instead of retrying.
//
// Ownership: sources are held by shared pointer. The revision handed to push
// is not owned: it belongs to the restore plan, which outlives every chain
// made from it. The device pushed onto the chain is owned by the chain.
//
// Failures: push throws when the range cannot be set up (std::runtime_error,
// with the implementation's text: a wrong object size, a file that cannot be
// opened). Failures while the range is read come out of the chain's reads.

#include <cstdint>
#include <functional>
#include <memory>

#include <boost/iostreams/filtering_stream.hpp>

#include "plan/restore_plan.h"

namespace ImageRestoreLib {

// Returns true when the task is to stop.
using DownloadCancelCheck = std::function<bool()>;

class PushDownloadSource {
public:
  virtual ~PushDownloadSource();

  // Appends to chain the device that delivers bytes [start, end) of the
  // revision's object.
  virtual void push(boost::iostreams::filtering_istream& chain, const RestorePlanRevision& revision, int64_t start,
                    int64_t end) = 0;
  // Where a block is taken from when this source keeps giving bad bytes for
  // it (the object store behind a share); none by default. Made on first
  // use, on the task's thread.
  virtual std::shared_ptr<PushDownloadSource> other_source() { return nullptr; }

protected:
  PushDownloadSource() = default;
  PushDownloadSource(const PushDownloadSource&) = default;
  PushDownloadSource& operator=(const PushDownloadSource&) = default;
};

// Makes one restore task's download source around that task's cancel check.
using PushDownloadSourceFactory = std::function<std::shared_ptr<PushDownloadSource>(DownloadCancelCheck)>;

} // namespace ImageRestoreLib
