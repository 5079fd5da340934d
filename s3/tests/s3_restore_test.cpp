// The storage layer's read path end to end over object storage: a backup
// written by the testbed's format writer (which shares no code with the
// reader) is put into the loopback object store, and RestoreFileReader reads
// it back through VirelS3StorageProvider.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "platform/testing/temp_folder.h"
#include "s3/tests/s3_store_fixture.h"
#include "s3/virel_s3_storage_provider.h"
#include "storage/aes_ctr_reader.h"
#include "storage/file_meta.h"
#include "storage/overlay_index.h"
#include "storage/restore_block_list.h"
#include "storage/restore_file_reader.h"
#include "testbed/backup/backup_writer.h"

namespace virel {
namespace {

using namespace std::chrono_literals;
using testing::same_bytes;

// Both runs share one bucket, so the test adds a suffix for each mode to keep their keys apart.
constexpr const char* kPrefix = "nodes/restore-node";

class S3RestoreTest : public testing::S3StoreFixture {
protected:
  // Every file of the folder store becomes the object of the same path
  // below the node's prefix: the two layouts agree.
  void upload_store(const std::filesystem::path& folder, const std::string& prefix) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
      if (!entry.is_regular_file()) continue;
      // The key uses forward slashes whatever the platform. A file at folder/a/b becomes
      // prefix/a/b.
      const std::string key = prefix + "/" + entry.path().lexically_relative(folder).generic_string();
      store().put_object_from_file(bucket_, key, entry.path());
    }
  }

  // Reads until a call returns 0 bytes, which marks the end. An error is returned in place of the
  // data gathered so far.
  static ErrorOr<std::string> read_all(SeekableReader& reader) {
    std::string out;
    // 300,000 doesn't divide the 1 MiB block size, so requests cross block borders: with full
    // reads, the fourth covers 900,000 to 1,200,000 and passes 1,048,576.
    std::string piece(300'000, '\0');
    for (;;) {
      ErrorOr<size_t> n = reader.read(reinterpret_cast<uint8_t*>(piece.data()), piece.size());
      if (!n.has_value()) return n.error();
      if (n.value() == 0) return out;
      // A read may return less than it was asked for, so just the n bytes it filled are taken.
      out.append(piece.data(), n.value());
    }
  }

  // Returns void because the ASSERT macros need it. A failed assertion ends the run for one mode,
  // and the caller's loop still goes on to the next.
  void check_restore(bool encrypt, const std::filesystem::path& dir, const std::string& prefix);

  const testing::TempFolder temp_{"dxq-s3-restore-"};
  // Initialized from temp_, so it has to stay declared after it.
  const std::filesystem::path dir_ = temp_.path();
};

TEST_F(S3RestoreTest, ARestoreFileReaderReproducesTheImageFromTheObjectStore) {
  // Unencrypted, the patch object's own reader serves the patches, and the
  // read limit of each frame reaches it; the last frame has no recorded size.
  for (const bool encrypt : {true, false}) {
    SCOPED_TRACE(encrypt ? "encrypted" : "unencrypted");
    const std::filesystem::path dir = dir_ / (encrypt ? "encrypted" : "plain");
    const std::string prefix = std::string(kPrefix) + (encrypt ? "-encrypted" : "-plain");
    check_restore(encrypt, dir, prefix);
  }
}

// Writes a backup, uploads it, opens the metadata, overlay index and patches through the provider,
// and compares the restored bytes with the writer's expected image, first in sequence and then at
// random positions.
void S3RestoreTest::check_restore(bool encrypt, const std::filesystem::path& dir, const std::string& prefix) {
  std::filesystem::create_directories(dir);
  testbed::BackupOptions options;
  options.block_size = 1 << 20;
  options.encrypt = encrypt;
  options.compression = testbed::BlockCompression::mixed;
  options.repeat_share = 0.2;
  options.patch_share = 0.3;
  options.seed = 77;
  // The size is 9,449,529 bytes: nine full blocks and a tail of 12,345 bytes, so the last block is
  // a short one.
  testbed::make_image(dir / "source.img", 9 * (1 << 20) + 12345, 5);
  const testbed::BackupResult result =
      testbed::write_backup(dir / "source.img", dir / "store", options, dir / "expected.img");
  const std::string expected = testbed::read_file(dir / "expected.img");
  // With no patches the comparison would say nothing about the overlay path.
  ASSERT_GT(result.patch_count, 0u);
  upload_store(dir / "store", prefix);

  VirelS3StorageProviderOptions provider_options;
  provider_options.requests.retry_delay = 10ms;
  provider_options.requests.retry_window = 1s;
  VirelS3StorageProvider provider(access_, location_, prefix, pool(), 1000, provider_options);
  const int encryption = result.encrypted ? 1 : 0;
  ErrorOr<FileMeta> meta = provider.get_file_meta({}, result.file_id, encryption, result.key, 1);
  ASSERT_TRUE(meta.has_value()) << meta.error().message();
  const RestoreBlockList blocks = RestoreBlockList::from_meta(*meta);

  // Filled in the inner scope but declared out here, because the restore reader is given its
  // address and uses it until the end.
  std::optional<OverlayIndex> overlay;
  {
    ErrorOr<std::unique_ptr<TimestampedSeekableReader>> index =
        provider.create_storage_reader({}, result.file_id, ObjectKind::overlay_index);
    ASSERT_TRUE(index.has_value());
    // The index is parsed just as it is stored, even in the encrypted run; of the two overlay
    // objects, the patches alone go through the decrypting reader.
    ErrorOr<std::string> bytes = read_all(**index);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
    ErrorOr<OverlayIndex> parsed =
        OverlayIndex::parse(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size(), result.block_size);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    overlay.emplace(std::move(parsed).value());
  }
  ErrorOr<std::unique_ptr<TimestampedSeekableReader>> stored =
      provider.create_storage_reader({}, result.file_id, ObjectKind::overlay_patch);
  ASSERT_TRUE(stored.has_value());
  // Held as the base type so that the decrypting reader can take its place.
  std::unique_ptr<SeekableReader> patches = std::move(stored).value();
  if (result.encrypted) {
    // The move leaves patches empty until the wrapped reader is assigned back below.
    ErrorOr<AesCtrReader> decrypted =
        AesCtrReader::create(std::move(patches), result.key, testbed::uuid_bytes(result.file_id));
    ASSERT_TRUE(decrypted.has_value());
    patches = std::make_unique<AesCtrReader>(std::move(decrypted).value());
  }

  VirelBufferPool buffers(uint64_t{result.block_size} + 1, 0, 1);
  RestoreFileReader reader(provider, blocks, buffers, encryption, result.key, result.block_size, &*overlay,
                           std::move(patches));
  ErrorOr<std::string> restored = read_all(reader);
  ASSERT_TRUE(restored.has_value()) << restored.error().message();
  EXPECT_TRUE(same_bytes(*restored, expected));
  // Compares with the digest the writer reported, a check that doesn't depend on the expected
  // file.
  EXPECT_EQ(testbed::sha256_hex(*restored), result.sha256);

  // Back and forth across blocks.
  std::mt19937_64 random(3);
  for (int i = 0; i < 8; ++i) {
    const uint64_t at = random() % expected.size();
    // Lengths run from 1 byte to 2 MiB, cut off at the end of the image: at offset 9,449,000 at
    // most 529 bytes remain. A 2 MiB read that starts inside a block touches three blocks.
    const uint64_t n = std::min<uint64_t>(1 + random() % (2 << 20), expected.size() - at);
    ASSERT_EQ(reader.seek(static_cast<int64_t>(at), 0).value(), at);
    std::string piece(n, '\0');
    ErrorOr<size_t> got = reader.read(reinterpret_cast<uint8_t*>(piece.data()), n);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    // Unlike read_all, this demands that one call fill the whole request, even across blocks.
    ASSERT_EQ(got.value(), n);
    EXPECT_TRUE(same_bytes(piece, expected.substr(at, n))) << "at " << at;
  }
  // Comes last so that the log covers the metadata, index, patch and block reads above.
  expect_no_secret_in_log();
}

} // namespace
} // namespace virel
