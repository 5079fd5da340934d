// storecat: restores one backed-up file from a folder store through
// RestoreFileReader, the way a restore does: a RestoreBlockList built from
// the file's metadata, the work split into tasks on several threads, all
// sharing one block saver, so repeated blocks come back from the output file
// once the task that wrote them has committed. Checks the result's SHA-256
// against the manifest.
//
//   storecat --store DIR --manifest FILE --out FILE [--tasks N] [--threads N]
//            [--no-saver] [--quiet]

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include "storage/aes_ctr_reader.h"
#include "storage/file_meta.h"
#include "storage/file_reader.h"
#include "storage/file_storage_provider.h"
#include "storage/overlay_index.h"
#include "storage/overlay_patch_reader.h"
#include "storage/restore_block_list.h"
#include "storage/restore_block_saver.h"
#include "storage/restore_file_reader.h"
#include "storage/uuid_text.h"
#include "storage/writer.h"
#include "testbed/backup/backup_writer.h"
#include "testbed/backup/counting_provider.h"

namespace {

using namespace virel;

// Derives from std::runtime_error so that the catch in main turns it into one line on stderr and
// exit code 1.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A default error_code holds 0 and tests false, so the system's text is appended only for a real
// error: ENOENT gives "cannot open object x: No such file or directory". Since it never returns,
// callers may use value() right after their check.
[[noreturn]] void fail(const std::string& what, std::error_code ec = {}) {
  throw Failure(ec ? what + ": " + ec.message() : what);
}

// Holds the whole object in memory, as OverlayIndex::parse needs one contiguous buffer.
std::string read_object(NodeStorageProvider& provider, const std::string& name, int kind) {
  ErrorOr<std::unique_ptr<TimestampedSeekableReader>> reader = provider.create_storage_reader({}, name, kind);
  if (!reader.has_value()) fail("cannot open object " + name, reader.error());
  std::string bytes;
  StringWriter writer(bytes);
  ErrorOr<uint64_t> copied = writer.consume(*reader.value());
  if (!copied.has_value()) fail("cannot read object " + name, copied.error());
  return bytes;
}

// Each call opens a reader of its own with its own position, so the patch count in run and every
// task can walk the stream independently.
std::unique_ptr<SeekableReader> open_patch_stream(NodeStorageProvider& provider, const testbed::Manifest& m,
                                                  const std::string& key) {
  ErrorOr<std::unique_ptr<TimestampedSeekableReader>> stored =
      provider.create_storage_reader({}, m.file_id, ObjectKind::overlay_patch);
  if (!stored.has_value()) fail("cannot open the patch stream", stored.error());
  if (m.encryption == 0) return std::move(stored).value();
  ErrorOr<std::string> iv = uuid_string_to_bytes(m.file_id);
  if (!iv.has_value()) fail("the file id is not a UUID", iv.error());
  // The counter starts from the bytes of the file id, so every reader opened for this file
  // decrypts with the same counter sequence. The id's byte form must be at least counter.size()
  // long for the copy.
  AesCtrReader::Iv counter;
  std::memcpy(counter.data(), iv.value().data(), counter.size());
  ErrorOr<AesCtrReader> reader = AesCtrReader::create(std::move(stored).value(), key, counter);
  if (!reader.has_value()) fail("cannot decrypt the patch stream", reader.error());
  return std::make_unique<AesCtrReader>(std::move(reader).value());
}

// Reads the file back through a fresh reader, so the digest covers what reached the output and not
// what the tasks held in memory. The 1 MiB buffer keeps memory use independent of the file's size.
std::string sha256_of_file(const std::string& path) {
  ErrorOr<FileReader> reader = FileReader::create(path);
  if (!reader.has_value()) fail("cannot read back " + path, reader.error());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::vector<uint8_t> buffer(1 << 20);
  for (;;) {
    ErrorOr<size_t> n = reader.value().read(buffer.data(), buffer.size());
    if (!n.has_value()) fail("cannot read back " + path, n.error());
    // A read of 0 bytes is the end of the file. An empty file ends here at once and yields the
    // digest of no input.
    if (n.value() == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), n.value());
  }
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  return testbed::to_hex(std::string_view(reinterpret_cast<char*>(digest), len));
}

// Returns 0 when the digest matches, 1 when it differs and 2 when a required option is missing;
// other failures are thrown. The manifest, metadata and overlay are checked before the output is
// opened, so a bad one leaves an existing output file untouched.
int run(int argc, char** argv) {
  std::string store, manifest_path, out;
  uint64_t tasks = 8, threads = 4;
  bool use_saver = true, quiet = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Steps i past the value, so the loop goes on with the next option.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) fail("missing value after " + arg);
      return argv[++i];
    };
    if (arg == "--store")
      store = value();
    else if (arg == "--manifest")
      manifest_path = value();
    else if (arg == "--out")
      out = value();
    else if (arg == "--tasks")
      tasks = std::stoull(value());
    else if (arg == "--threads")
      threads = std::stoull(value());
    else if (arg == "--no-saver")
      use_saver = false;
    else if (arg == "--quiet")
      quiet = true;
    else
      fail("unknown option " + arg);
  }
  if (store.empty() || manifest_path.empty() || out.empty()) {
    std::cerr << "usage: storecat --store DIR --manifest FILE --out FILE [--tasks N] [--threads N] [--no-saver]\n";
    return 2;
  }
  // tasks is a divisor below, and with no threads no range would be copied.
  if (tasks == 0 || threads == 0) fail("--tasks and --threads must be at least 1");

  const testbed::Manifest m = testbed::read_manifest(manifest_path);
  const std::string key = m.encryption ? testbed::from_hex(m.key) : std::string();
  // A block size of 0 would make per_task 0, and the loop that builds the ranges would never
  // advance.
  if (m.block_size == 0) fail("the manifest's block size is 0");

  // Every object is opened through the counting wrapper, which is where the summary's number of
  // opened block objects comes from.
  auto provider = std::make_shared<testbed::CountingProvider>(std::make_shared<FileStorageProvider>(store));
  ErrorOr<FileMeta> meta = provider->get_file_meta({}, m.file_id, m.encryption, key, 1);
  if (!meta.has_value()) fail("cannot read the file metadata", meta.error());
  // The output's size and the task ranges come from the manifest, the block list from the
  // metadata, so the two must describe the same length.
  if (meta.value().original_size != m.size)
    fail("the metadata gives " + std::to_string(meta.value().original_size) + " bytes, the manifest " +
         std::to_string(m.size));
  const RestoreBlockList blocks = RestoreBlockList::from_meta(meta.value());

  // Overlays reach the restore only through the metadata's patch count.
  std::optional<OverlayIndex> overlay;
  // With no patches overlay stays empty, and the readers get a null index and a null stream.
  if (meta.value().patch_count != 0) {
    const std::string bytes = read_object(*provider, m.file_id, ObjectKind::overlay_index);
    ErrorOr<OverlayIndex> parsed =
        OverlayIndex::parse(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), m.block_size);
    if (!parsed.has_value()) fail("cannot parse the overlay index", parsed.error());
    overlay.emplace(std::move(parsed).value());

    // The patch stream must hold exactly the recorded number of patches.
    ErrorOr<std::unique_ptr<OverlayPatchReader>> walker =
        OverlayPatchReader::create(open_patch_stream(*provider, m, key), m.size, m.block_size);
    if (!walker.has_value()) fail("cannot read the patch stream", walker.error());
    uint64_t count = 0;
    for (;;) {
      // Two levels of result: the outer one carries a read error, the inner one is empty at the
      // end of the stream.
      auto next = walker.value()->next_patch();
      if (!next.has_value()) fail("cannot read the patch stream", next.error());
      if (!next.value()) break;
      ++count;
    }
    if (count != meta.value().patch_count)
      fail("the patch stream holds " + std::to_string(count) + " patches, the metadata records " +
           std::to_string(meta.value().patch_count));
  }

  const int fd = ::open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fail("cannot create " + out, std::error_code(errno, std::system_category()));
  // Closes the descriptor on every way out of run, thrown failures included.
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  // Sized up front so that tasks can write at their own offsets in any order.
  if (::ftruncate(fd, static_cast<off_t>(m.size)) != 0)
    fail("cannot size " + out, std::error_code(errno, std::system_category()));

  VirelBufferPool pool(uint64_t{m.block_size} + 1, 0, 1);
  std::shared_ptr<RestoreBlockSaver> saver;
  if (use_saver) {
    // The callback opens a new reader on the output at each call and hands an open error back as a
    // value instead of throwing. It captures out by copy, so it does not depend on run's local
    // variable.
    saver = make_restore_block_saver(
        [out]() -> ErrorOr<std::unique_ptr<SeekableReader>> {
          ErrorOr<FileReader> reader = FileReader::create(out);
          if (!reader.has_value()) return reader.error();
          return std::unique_ptr<SeekableReader>(std::make_unique<FileReader>(std::move(reader).value()));
        },
        0);
  }

  // Block-aligned task ranges.
  const uint64_t block_count = blocks.positions.size();
  // Rounds up to whole blocks: 10 blocks in 4 tasks give (10 + 3) / 4 = 3 blocks each, so ranges
  // of 3, 3, 3 and 1. Rounding can leave fewer ranges than tasks: 10 blocks in 8 tasks give 2 each
  // and 5 ranges. The minimum of 1 keeps the step above 0.
  const uint64_t per_task = std::max<uint64_t>(1, (block_count + tasks - 1) / tasks) * m.block_size;
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  // The last range is cut at the end of the file; an empty file gets no ranges.
  for (uint64_t start = 0; start < m.size; start += per_task)
    ranges.emplace_back(start, std::min(per_task, m.size - start));

  std::atomic<size_t> next{0};
  std::mutex failure_mutex;
  std::string failure;
  auto worker = [&] {
    std::vector<uint8_t> buffer(1 << 20);
    // The atomic increment gives each range to exactly one worker. Past the last range, a worker
    // gets an index that is too large and ends.
    for (size_t t = next++; t < ranges.size(); t = next++) {
      {
        // Looked at between ranges only: after a failure elsewhere a worker still finishes the
        // range it is on but starts no other.
        std::lock_guard<std::mutex> lock(failure_mutex);
        if (!failure.empty()) return;
      }
      const auto [start, length] = ranges[t];
      // The reader and its patch stream have a position and belong to this task alone; the
      // provider, block list, buffer pool and overlay index are shared by all workers.
      RestoreFileReader reader(*provider, blocks, pool, m.encryption, key, m.block_size, overlay ? &*overlay : nullptr,
                               overlay ? open_patch_stream(*provider, m, key) : nullptr);
      if (saver) reader.set_block_saver(saver);
      reader.set_read_limit(length);
      std::string error;
      ErrorOr<uint64_t> sought = reader.seek(static_cast<int64_t>(start), 0);
      if (!sought.has_value()) error = "seek to " + std::to_string(start) + " failed: " + sought.error().message();
      uint64_t done = 0;
      while (error.empty() && done < length) {
        // Never asks for more than the range still lacks, so a task cannot write into its
        // neighbour's range. A range of 2.5 MiB takes at least three reads.
        ErrorOr<size_t> n = reader.read(buffer.data(), std::min<uint64_t>(buffer.size(), length - done));
        if (!n.has_value()) {
          error = "read at " + std::to_string(start + done) + " failed: " + n.error().message();
          break;
        }
        // The range lies within the expected size, so an end of file here means missing data and
        // not a normal finish.
        if (n.value() == 0) {
          error = "the file ended at " + std::to_string(start + done) + " of " + std::to_string(m.size);
          break;
        }
        // pwrite takes its offset as an argument and leaves the descriptor's position alone, so
        // the threads share fd without a lock. A short write counts as a failure too.
        const ssize_t w = ::pwrite(fd, buffer.data(), n.value(), static_cast<off_t>(start + done));
        if (w != static_cast<ssize_t>(n.value())) {
          error = "cannot write " + out;
          break;
        }
        done += n.value();
        // Takes the end offset in the file, not a byte count, and must follow the successful
        // write: other tasks may read repeated blocks back from the output.
        reader.mark_written(start + done);
      }
      reader.restart(); // gives up what this task fetched and did not write
      if (!error.empty()) {
        std::lock_guard<std::mutex> lock(failure_mutex);
        // The first error is kept; later ones are dropped.
        if (failure.empty()) failure = error;
        return;
      }
    }
  };
  std::vector<std::thread> pool_threads;
  // Starts no more threads than there are ranges: 2 ranges with --threads 4 start 2. An empty file
  // still starts one, which finds nothing to do.
  for (uint64_t i = 0; i < std::min<uint64_t>(threads, std::max<size_t>(1, ranges.size())); ++i)
    pool_threads.emplace_back(worker);
  // Once all are joined, failure can be read without its mutex and the output is complete for
  // hashing.
  for (std::thread& t : pool_threads) t.join();
  if (!failure.empty()) fail(failure);

  const std::string digest = sha256_of_file(out);
  if (!quiet) {
    std::cout << "restored " << m.size << " bytes in " << ranges.size()
              << " tasks; block objects opened: " << provider->opens[ObjectKind::block] << " for " << block_count
              << " positions (" << blocks.distinct.size() << " distinct)\n";
  }
  // The output file stays in place on a mismatch.
  if (digest != m.sha256) {
    std::cerr << "storecat: SHA-256 of the restored file differs from the manifest: got " << digest << ", expected "
              << m.sha256 << "\n";
    return 1;
  }
  return 0;
}

} // namespace

// Also catches what std::stoull throws, so "--tasks abc" ends with a message and exit code 1.
int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "storecat: " << e.what() << "\n";
    return 1;
  }
}
