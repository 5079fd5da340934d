#pragma once
// Test helpers for the read path: temporary folders, generated backups
// (written by the testbed's format writer, which shares no code with the
// reader), readers over them, and running the command-line tools.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>

#include "storage/aes_ctr_reader.h"
#include "storage/file_meta.h"
#include "storage/file_storage_provider.h"
#include "storage/overlay_index.h"
#include "storage/restore_block_list.h"
#include "storage/restore_file_reader.h"
#include "storage/uuid_text.h"
#include "platform/testing/temp_folder.h"
#include "storage/writer.h"
#include "testbed/backup/backup_writer.h"
#include "testbed/backup/counting_provider.h"

namespace virel::testing {

// Runs a command through the shell; returns its exit status and puts its
// standard output and error into *output.
inline int run_command(const std::string& command, std::string* output = nullptr) {
  TempFolder dir;
  const std::string log = (dir / "out.txt").string();
  const int status = std::system(("(" + command + ") >" + log + " 2>&1").c_str());
  if (output) *output = testbed::read_file(log);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A generated backup in a folder store, with the expected image beside it,
// and what a restore needs to read it.
struct GeneratedBackup {
  TempFolder dir;
  testbed::BackupResult result;
  std::string expected; // the expected restored bytes
  std::shared_ptr<testbed::CountingProvider> provider;
  std::optional<FileMeta> meta;
  RestoreBlockList blocks;
  std::optional<OverlayIndex> overlay;
  std::unique_ptr<VirelBufferPool> pool;

  std::filesystem::path store() const { return dir / "store"; }
  int encryption() const { return result.encrypted ? 1 : 0; }

  // Writes a backup of a generated image of image_size bytes.
  void generate(uint64_t image_size, const testbed::BackupOptions& options, uint64_t image_seed = 7) {
    testbed::make_image(dir / "source.img", image_size, image_seed);
    generate_from_source(options);
  }
  void generate_from(const std::string& source, const testbed::BackupOptions& options) {
    testbed::write_file(dir / "source.img", source);
    generate_from_source(options);
  }
  void generate_from_source(const testbed::BackupOptions& options) {
    result = testbed::write_backup(dir / "source.img", store(), options, dir / "expected.img");
    expected = testbed::read_file(dir / "expected.img");
    open();
  }

  // Reads the metadata (and the overlay index when the metadata records
  // patches) the way a restore does. Failures fail the test.
  void open() {
    provider = std::make_shared<testbed::CountingProvider>(std::make_shared<FileStorageProvider>(store()));
    ErrorOr<FileMeta> read = provider->get_file_meta({}, result.file_id, encryption(), key(), 1);
    ASSERT_TRUE(read.has_value()) << read.error().message();
    meta = std::move(read).value();
    blocks = RestoreBlockList::from_meta(*meta);
    overlay.reset();
    if (meta->patch_count != 0) {
      const std::string bytes = testbed::read_file(testbed::index_path(store(), result.file_id));
      ErrorOr<OverlayIndex> parsed =
          OverlayIndex::parse(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), result.block_size);
      ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
      overlay.emplace(std::move(parsed).value());
    }
    pool = std::make_unique<VirelBufferPool>(uint64_t{result.block_size} + 1, 0, 1);
  }

  std::string key() const { return result.encrypted ? result.key : std::string(); }

  std::unique_ptr<SeekableReader> patch_stream() {
    if (!overlay) return nullptr;
    ErrorOr<std::unique_ptr<TimestampedSeekableReader>> stored =
        provider->create_storage_reader({}, result.file_id, ObjectKind::overlay_patch);
    EXPECT_TRUE(stored.has_value());
    if (!stored.has_value()) return nullptr;
    if (!result.encrypted) return std::move(stored).value();
    AesCtrReader::Iv iv = testbed::uuid_bytes(result.file_id);
    ErrorOr<AesCtrReader> reader = AesCtrReader::create(std::move(stored).value(), result.key, iv);
    EXPECT_TRUE(reader.has_value());
    return std::make_unique<AesCtrReader>(std::move(reader).value());
  }

  std::unique_ptr<RestoreFileReader> reader() {
    return std::make_unique<RestoreFileReader>(*provider, blocks, *pool, encryption(), key(), result.block_size,
                                               overlay ? &*overlay : nullptr, patch_stream());
  }
};

// Reads count bytes (or to the end) in pieces of at most piece bytes.
inline ErrorOr<std::string> read_bytes(SeekableReader& reader, uint64_t count, uint64_t piece = 100000) {
  std::string out;
  std::string buffer(piece, '\0');
  while (out.size() < count) {
    ErrorOr<size_t> n =
        reader.read(reinterpret_cast<uint8_t*>(buffer.data()), std::min<uint64_t>(piece, count - out.size()));
    if (!n.has_value()) return n.error();
    if (n.value() == 0) break;
    out.append(buffer.data(), n.value());
  }
  return out;
}

} // namespace virel::testing
