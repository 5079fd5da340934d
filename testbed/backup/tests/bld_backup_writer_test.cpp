// The block-level writer against tools that share nothing with it: mkbackup
// makes the backup, every stored block is decoded by openssl, Python's
// cryptography and zlib, gzip and zstd, its check value is taken from
// sha256sum, the newest image is put together from the revisions the plan
// names and compared with cmp, and the plan text is unpacked by base64, zstd
// and protoc.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/testing/disk_image_tools.h"
#include "platform/testing/temp_folder.h"
#include "protocol/rest.pb.h"
#include "testbed/backup/backup_writer.h"
#include "testbed/backup/bld_backup_writer.h"
#include "testbed/s3_server/s3_server_process.h"

namespace {

namespace fs = std::filesystem;
using platform::disk_testing::quoted;
using platform::disk_testing::run;

constexpr uint64_t kBlock = 65536;

std::string decode_with_tools(const fs::path& folder, const std::string& stored, int encryption, int compression,
                              const std::string& key_hex) {
  const fs::path in = folder / "stored", clear = folder / "clear", out = folder / "plain";
  testbed::write_file(in, stored);
  const std::string iv_hex = testbed::to_hex(stored.substr(0, encryption == 1 ? 16 : encryption == 2 ? 8 : 12));
  const fs::path body = folder / "body";
  switch (encryption) {
    case 0: fs::copy_file(in, clear, fs::copy_options::overwrite_existing); break;
    case 1:
      testbed::write_file(body, stored.substr(16));
      run("openssl enc -d -aes-256-cbc -K " + key_hex + " -iv " + iv_hex + " -in " + quoted(body) + " -out " +
          quoted(clear));
      break;
    case 2:
      testbed::write_file(body, stored.substr(8));
      run("openssl enc -d -aes-256-ctr -K " + key_hex + " -iv " + iv_hex + "0000000000000000 -in " + quoted(body) +
          " -out " + quoted(clear));
      break;
    case 3:
      testbed::write_file(body, stored.substr(12));
      run("/usr/bin/python3 -c 'import sys\nfrom cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
          "sys.stdout.buffer.write(AESGCM(bytes.fromhex(sys.argv[1])).decrypt(bytes.fromhex(sys.argv[2]), "
          "open(sys.argv[3], \"rb\").read(), None))' " +
          key_hex + " " + iv_hex + " " + quoted(body) + " > " + quoted(clear));
      break;
  }
  switch (compression) {
    case 0: fs::copy_file(clear, out, fs::copy_options::overwrite_existing); break;
    case 1:
      run("/usr/bin/python3 -c 'import sys, zlib; sys.stdout.buffer.write(zlib.decompress(open(sys.argv[1], "
          "\"rb\").read()))' " +
          quoted(clear) + " > " + quoted(out));
      break;
    case 3: run("gzip -d -c < " + quoted(clear) + " > " + quoted(out)); break;
    case 5: run("zstd -q -d -c " + quoted(clear) + " > " + quoted(out)); break;
  }
  return testbed::read_file(out);
}

uint64_t le64(const std::string& blob, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(blob[at + i]);
  return v;
}

TEST(BldBackupWriterTest, RevisionsDecodeWithOutsideToolsIntoTheNewestImage) {
  virel::testing::TempFolder folder("dxq-bld-writer-");
  const fs::path source = folder / "source.img", expected = folder / "expected.img", share = folder / "share",
                 data = folder / "s3", manifest_file = folder / "manifest.json", work = folder / "work";
  fs::create_directories(work);
  // 12 blocks and a short thirteenth; the last revision grows the image by
  // two and a half blocks.
  const uint64_t size = 12 * kBlock + 1000, grown = size + 2 * kBlock + kBlock / 2;
  run(std::string(DXQ_MKBACKUP) + " --make-image " + quoted(source) + " --size " + std::to_string(size) + " --seed 5");
  run(std::string(DXQ_MKBACKUP) + " --kind bld --source " + quoted(source) + " --share " + quoted(share) +
      " --s3-data " + quoted(data) + " --bucket bld-test --block-size " + std::to_string(kBlock) +
      " --revisions 5 --encryption 0,1,2,3 --compression 0,1,3,5 --change-share 0.3 --sizes 0,0,0,0," +
      std::to_string(grown) + " --seed 9 --expected " + quoted(expected) + " --manifest " + quoted(manifest_file));

  const nlohmann::json manifest = nlohmann::json::parse(testbed::read_file(manifest_file));
  const std::string key_hex = manifest.at("key");
  ASSERT_EQ(key_hex.size(), 64u);
  EXPECT_EQ(manifest.at("size").get<uint64_t>(), grown);
  EXPECT_EQ(fs::file_size(expected), grown);

  // The plan as the service sends it: Base64 of a zstd frame of the message.
  const fs::path plan_text = folder / "plan.txt", plan_bytes = folder / "plan.bin";
  testbed::write_file(plan_text, manifest.at("restore_plan").get<std::string>());
  run("base64 -d < " + quoted(plan_text) + " | zstd -q -d -c > " + quoted(plan_bytes));
  const std::string decoded = run(std::string(DXQ_PROTOC) + " -I " + quoted(DXQ_PROTO_DIR) +
                                  " --decode=vrk.ImageRestorePlan rest.proto < " + quoted(plan_bytes));
  EXPECT_NE(decoded.find("name: \"volume-1.img\""), std::string::npos) << decoded.substr(0, 400);
  EXPECT_NE(decoded.find("is_bld: true"), std::string::npos);
  vrk::ImageRestorePlan plan;
  ASSERT_TRUE(plan.ParseFromString(testbed::read_file(plan_bytes)));
  ASSERT_EQ(plan.restore_plans_size(), 1);
  const vrk::RestorePlan& entry = plan.restore_plans(0);
  EXPECT_EQ(testbed::to_hex(plan.encryption_key()), key_hex);
  EXPECT_EQ(entry.block_size(), static_cast<int64_t>(kBlock));
  EXPECT_EQ(entry.size(), static_cast<int64_t>(grown));
  ASSERT_EQ(entry.revisions_size(), 5);
  EXPECT_EQ(entry.revision_id(), entry.revisions(4).id());
  const uint64_t blocks = (grown + kBlock - 1) / kBlock;
  ASSERT_EQ(static_cast<uint64_t>(entry.block_indexes_size()), blocks);

  // The digests of the whole image, from sha256sum and Python's zlib.
  EXPECT_EQ(testbed::to_hex(entry.hash()), platform::disk_testing::sha256(expected));
  const std::string crc =
      run("/usr/bin/python3 -c 'import sys, zlib; print(\"%08x\" % zlib.crc32(open(sys.argv[1], "
          "\"rb\").read()))' " +
          quoted(expected));
  EXPECT_EQ(testbed::to_hex(entry.crc32_internal()), crc.substr(0, 8));

  const int encryptions[] = {0, 1, 2, 3, 0}, compressions[] = {0, 1, 3, 5, 0};
  std::map<uint64_t, std::string> newest; // block -> decoded bytes of the revision the plan names
  for (int r = 0; r < entry.revisions_size(); ++r) {
    SCOPED_TRACE("revision " + std::to_string(r));
    const vrk::RestorePlan::Revision& rev = entry.revisions(r);
    EXPECT_EQ(rev.encryption(), encryptions[r]);
    EXPECT_EQ(rev.compression(), compressions[r]);
    EXPECT_EQ(rev.bucket(), "bld-test");
    EXPECT_EQ(rev.bucket_region(), "us-east-1");
    EXPECT_TRUE(rev.on_s3());
    EXPECT_TRUE(rev.on_nas());
    EXPECT_EQ(rev.size(), static_cast<int64_t>(r == 4 ? grown : size));
    // The share layout adds a folder of the GUID's first three characters;
    // the object store's copy is the same bytes.
    const std::string guid = rev.path().substr(rev.path().rfind('/') + 1);
    const fs::path on_share = share / (std::string("dxqtest/division-1/1001/2002/") + guid.substr(0, 3) + "/" + guid);
    ASSERT_TRUE(fs::exists(on_share)) << on_share;
    EXPECT_EQ(rev.path(), "dxqtest/division-1/1001/2002/" + guid);
    run("cmp " + quoted(on_share) + " " + quoted(testbed::s3_data_file(data, "bld-test", rev.path())));
    const std::string object = testbed::read_file(on_share);
    EXPECT_EQ(static_cast<uint64_t>(rev.physical_size()), object.size());

    // Bitmap: bytes least significant bit first, then the unused bit count.
    const std::string& bitmap = rev.block_bitmap();
    const uint64_t bits = (bitmap.size() - 1) * 8 - static_cast<uint8_t>(bitmap.back());
    EXPECT_EQ(bits, (static_cast<uint64_t>(rev.size()) + kBlock - 1) / kBlock);
    std::vector<uint64_t> stored;
    for (uint64_t k = 0; k < bits; ++k)
      if (static_cast<uint8_t>(bitmap[k / 8]) >> (k % 8) & 1) stored.push_back(k);
    if (r == 0)
      EXPECT_EQ(stored.size(), bits);
    else
      EXPECT_LT(stored.size(), bits);
    ASSERT_EQ(rev.block_offsets().size(), stored.size() * 8);
    ASSERT_EQ(rev.block_hashes().size(), stored.size() * 8);
    for (size_t p = 0; p < stored.size(); ++p) {
      const uint64_t k = stored[p];
      const uint64_t start = le64(rev.block_offsets(), p * 8);
      const uint64_t end = p + 1 < stored.size() ? le64(rev.block_offsets(), (p + 1) * 8) : object.size();
      ASSERT_LE(start, end);
      const std::string plain =
          decode_with_tools(work, object.substr(start, end - start), rev.encryption(), rev.compression(), key_hex);
      const uint64_t length = std::min<uint64_t>(kBlock, static_cast<uint64_t>(rev.size()) - k * kBlock);
      ASSERT_EQ(plain.size(), length) << "block " << k;
      testbed::write_file(work / "decoded", plain);
      const std::string check = platform::disk_testing::sha256(work / "decoded").substr(0, 16);
      EXPECT_EQ(testbed::to_hex(rev.block_hashes().substr(p * 8, 8)), check) << "block " << k;
      if (entry.block_indexes(static_cast<int>(k)) == r) newest[k] = plain;
    }
  }

  // Every block comes from a revision that stores it, the newest one.
  ASSERT_EQ(newest.size(), blocks);
  std::string image;
  for (const auto& [k, bytes] : newest) image += bytes;
  testbed::write_file(folder / "assembled.img", image);
  run("cmp " + quoted(folder / "assembled.img") + " " + quoted(expected));
  // Blocks no later revision changed still hold the source's bytes.
  const std::string original = testbed::read_file(source);
  int untouched = 0;
  for (uint64_t k = 0; k + 1 < size / kBlock; ++k) {
    if (entry.block_indexes(static_cast<int>(k)) != 0) continue;
    ++untouched;
    EXPECT_EQ(image.compare(k * kBlock, kBlock, original, k * kBlock, kBlock), 0) << "block " << k;
  }
  EXPECT_GT(untouched, 0);
}

// The object store's data folder as written here is what a server started
// on it serves: every revision under its key, byte for byte.
TEST(BldBackupWriterTest, ObjectStoreStartedOnTheDataFolderServesEveryRevision) {
  virel::testing::TempFolder folder("dxq-bld-s3data-");
  const fs::path source = folder / "source.img";
  testbed::make_image(source, 5 * kBlock + 77, 3);
  testbed::BldBackupOptions options;
  options.block_size = kBlock;
  options.revisions = {{0, 5, 0, 0, {}}, {3, 1, 0.5, 0, {}}, {2, 3, 0.5, 7 * kBlock, {}}};
  options.s3_data = folder / "data";
  options.bucket = "bld-served";
  const testbed::BldBackupResult result = testbed::write_bld_backup(source, options, {});

  testbed::S3ServerOptions server_options;
  server_options.data_folder = options.s3_data;
  testbed::S3ServerProcess server(server_options);
  for (const testbed::BldRevisionResult& rev : result.revisions) {
    const auto info = server.stat_object("bld-served", rev.path, true);
    ASSERT_TRUE(info.has_value()) << rev.path;
    EXPECT_EQ(info->size, rev.physical_size);
    EXPECT_EQ(info->sha256, platform::disk_testing::sha256(rev.file));
  }
  EXPECT_EQ(result.plan.restore_plans(0).revisions(2).size(), static_cast<int64_t>(7 * kBlock));
}

// The VHDX kind as qemu-img and sgdisk see it: a GPT disk whose basic data
// partition is the volume, stored contiguously from the data partition
// item's offset; later revisions change volume bytes only.
TEST(BldBackupWriterTest, TheVhdxKindIsAGptDiskWithTheVolumeRunningToTheEnd) {
  virel::testing::TempFolder folder("dxq-bld-vhdx-");
  const fs::path volume = folder / "volume.img", share = folder / "share", first = folder / "first.vhdx",
                 newest = folder / "newest.vhdx", manifest_file = folder / "manifest.json", raw = folder / "disk.raw";
  const uint64_t size = 2 * 1048576 + 7 * 512; // the last VHDX block is partly padding
  run(std::string(DXQ_MKBACKUP) + " --make-image " + quoted(volume) + " --size " + std::to_string(size) + " --seed 3");
  const std::string common = " --kind bld --vhdx --source " + quoted(volume) + " --share " + quoted(share) +
                             " --block-size " + std::to_string(kBlock) + " --seed 4 --manifest " +
                             quoted(manifest_file);
  run(std::string(DXQ_MKBACKUP) + common + " --revisions 1 --expected " + quoted(first));
  run(std::string(DXQ_MKBACKUP) + common + " --revisions 3 --change-share 0.5 --expected " + quoted(newest));
  const nlohmann::json manifest = nlohmann::json::parse(testbed::read_file(manifest_file));
  const uint64_t offset = manifest.at("vhdx").at("volume_offset");
  const uint64_t vhdx_block = manifest.at("vhdx").at("block_size");
  EXPECT_EQ(manifest.at("vhdx").at("volume_size").get<uint64_t>(), size);
  EXPECT_EQ(vhdx_block, 1048576u);
  EXPECT_EQ(offset % kBlock, 0u);
  EXPECT_EQ(manifest.at("size").get<uint64_t>(), fs::file_size(newest));
  // Every volume block is stored: the file ends with the volume, padded to
  // a whole VHDX block.
  EXPECT_EQ(fs::file_size(newest), offset + 3 * vhdx_block);

  for (const fs::path& vhdx : {first, newest}) {
    SCOPED_TRACE(vhdx.filename().string());
    int status = -1;
    const std::string check = run("qemu-img check " + quoted(vhdx) + " 2>&1", &status);
    EXPECT_EQ(status, 0) << check;
    EXPECT_NE(check.find("No errors were found"), std::string::npos) << check;
    run("qemu-img convert -f vhdx -O raw " + quoted(vhdx) + " " + quoted(raw));
    EXPECT_EQ(fs::file_size(raw), 5 * vhdx_block);
    const std::string verified = run("sgdisk -v " + quoted(raw) + " 2>&1");
    EXPECT_NE(verified.find("No problems found"), std::string::npos) << verified;
    const auto reserved = platform::disk_testing::sgdisk_info(raw, 1);
    EXPECT_EQ(reserved.at("Partition GUID code").substr(0, 36), "E3C9E316-0B5C-4DB8-817D-F92DF00215AE");
    auto sector = [](const std::map<std::string, std::string>& info, const char* key) {
      return info.at(key).substr(0, info.at(key).find(' '));
    };
    EXPECT_EQ(sector(reserved, "First sector"), "34");
    EXPECT_EQ(sector(reserved, "Last sector"), "2047");
    const auto data = platform::disk_testing::sgdisk_info(raw, 2);
    EXPECT_EQ(data.at("Partition GUID code").substr(0, 36), "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7");
    EXPECT_EQ(sector(data, "First sector"), "2048");
    EXPECT_EQ(sector(data, "Last sector"), std::to_string(2048 + size / 512 - 1));
    EXPECT_EQ(platform::disk_testing::sgdisk_info(raw, 3).count("First sector"), 0u);
    // The partition's bytes in the virtual disk are the file's bytes from
    // the item's offset on.
    int same = -1;
    run(fmt::format("cmp -n {} -i {}:{} {} {}", size, vhdx_block, offset, quoted(raw), quoted(vhdx)), &same);
    EXPECT_EQ(same, 0);
    // The data partition item in the metadata region: offset, size, size.
    const std::string file = testbed::read_file(vhdx);
    const size_t item = 2 * 1048576 + 65576;
    EXPECT_EQ(le64(file, item + 4), offset);
    EXPECT_EQ(le64(file, item + 12), size);
    EXPECT_EQ(le64(file, item + 20), size);
  }
  // The first revision is the source volume; the last one changed the volume
  // and nothing before it or after it.
  EXPECT_EQ(
      run(fmt::format("tail -c +{} {} | cmp -n {} {} - && echo same", offset + 1, quoted(first), size, quoted(volume))),
      "same\n");
  EXPECT_EQ(run(fmt::format("cmp -n {} {} {} && echo same", offset, quoted(first), quoted(newest))), "same\n");
  EXPECT_EQ(run(fmt::format("cmp -i {} {} {} && echo same", offset + size, quoted(first), quoted(newest))), "same\n");
  EXPECT_EQ(run(fmt::format("cmp -s -n {} -i {} {} {} || echo differ", size, offset, quoted(first), quoted(newest))),
            "differ\n");
}

} // namespace
