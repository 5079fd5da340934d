// Throughput of RestoreFileReader over a folder store: N readers on N
// threads, each reading its own block-aligned share of the file from start
// to end, the bytes discarded. Prints one line per run:
//
//   readers=4 block_size=1048576 encryption=1 bytes=... seconds=... MiB/s=...
//
//   restore_reader_bench --store DIR --manifest FILE [--readers N] [--rounds R]

#include <atomic>
#include <chrono>
#include <iostream>
#include <thread>
#include <vector>

#include "storage/file_meta.h"
#include "storage/file_storage_provider.h"
#include "storage/restore_block_list.h"
#include "storage/restore_file_reader.h"
#include "testbed/backup/backup_writer.h"

using namespace virel;

// Reads the metadata once, then runs the timed rounds over one provider, block list and buffer
// pool shared by all readers. Returns 2 for unusable arguments and 1 when the metadata or a reader
// fails.
int main(int argc, char** argv) {
  std::string store, manifest_path;
  unsigned readers = 1, rounds = 3;
  // Options come in pairs: an unknown pair is skipped, and so is a last option without a value.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--store")
      store = argv[i + 1];
    else if (arg == "--manifest")
      manifest_path = argv[i + 1];
    else if (arg == "--readers")
      readers = static_cast<unsigned>(std::stoul(argv[i + 1]));
    else if (arg == "--rounds")
      rounds = static_cast<unsigned>(std::stoul(argv[i + 1]));
  }
  if (store.empty() || manifest_path.empty() || readers == 0) {
    std::cerr << "usage: restore_reader_bench --store DIR --manifest FILE [--readers N] [--rounds R]\n";
    return 2;
  }
  const testbed::Manifest m = testbed::read_manifest(manifest_path);
  const std::string key = m.encryption ? testbed::from_hex(m.key) : std::string();
  FileStorageProvider provider(store);
  ErrorOr<FileMeta> meta = provider.get_file_meta({}, m.file_id, m.encryption, key, 1);
  if (!meta.has_value()) {
    std::cerr << "cannot read the metadata: " << meta.error().message() << "\n";
    return 1;
  }
  const RestoreBlockList blocks = RestoreBlockList::from_meta(meta.value());
  VirelBufferPool pool(uint64_t{m.block_size} + 1, 0, 1);

  const uint64_t count = blocks.positions.size();
  // Rounded up to whole blocks: 10 blocks for 4 readers give (10 + 3) / 4 = 3, so the readers
  // start at blocks 0, 3, 6 and 9, and the last reads one block.
  const uint64_t share = (count + readers - 1) / readers * m.block_size;
  double best = 0;
  for (unsigned round = 0; round < rounds; ++round) {
    std::atomic<bool> failed{false};
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (unsigned r = 0; r < readers; ++r) {
      // r is copied because the loop changes it while threads run; the references hold because the
      // threads are joined within the round.
      threads.emplace_back([&, r] {
        // Both values are clamped to the file's end. With 5 blocks and 4 readers the share is 2
        // blocks, so the fourth reader would start at block 6, gets length 0 and leaves.
        const uint64_t from = std::min<uint64_t>(m.size, r * share);
        const uint64_t length = std::min<uint64_t>(share, m.size - from);
        if (length == 0) return;
        RestoreFileReader reader(provider, blocks, pool, m.encryption, key, m.block_size, nullptr, nullptr);
        reader.set_read_limit(length);
        if (!reader.seek(static_cast<int64_t>(from), 0).has_value()) failed = true;
        std::vector<uint8_t> buffer(1 << 20);
        uint64_t done = 0;
        // The flag is shared, so one reader's failure stops the others before their next read.
        while (!failed && done < length) {
          ErrorOr<size_t> n = reader.read(buffer.data(), buffer.size());
          // Zero bytes before the share is done counts as a failure; otherwise the loop would
          // never end.
          if (!n.has_value() || n.value() == 0) {
            failed = true;
            break;
          }
          done += n.value();
        }
      });
    }
    for (std::thread& t : threads) t.join();
    // The time includes starting the threads and making the readers, and runs until the slowest
    // one is done.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (failed) {
      std::cerr << "a reader failed\n";
      return 1;
    }
    // Keeps the fastest round, in MiB/s.
    best = std::max(best, static_cast<double>(m.size) / seconds / (1 << 20));
  }
  std::cout << "readers=" << readers << " block_size=" << m.block_size << " encryption=" << m.encryption
            << " bytes=" << m.size << " MiB/s=" << static_cast<uint64_t>(best) << "\n";
  return 0;
}
