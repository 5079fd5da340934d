// Block objects and AES-CTR decryption: known vectors, the counter
// arithmetic, the flags byte, buffer bounds, and generated objects checked
// with the openssl, zstd and md5sum programs.

#include <gtest/gtest.h>

#include <cstring>

#include "common/tests/log_capture.h"
#include "storage/block_object.h"
#include "storage/string_reader.h"
#include "storage/tests/backup_fixture.h"
#include "storage/testing/memory_storage_provider.h"

namespace virel {
namespace {

using testbed::from_hex;

// NIST SP 800-38A, F.5.5 CTR-AES256.Encrypt.
const std::string kNistKey = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
// The last byte is ff, so the step to the second 16-byte group already carries: ...fdfeff plus 1
// is ...fdff00.
const std::string kNistCounter = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";
// 128 hex digits make 64 bytes, four whole 16-byte groups, so offset 64 in the seek test is
// exactly the end of the data.
const std::string kNistPlain =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
const std::string kNistCipher =
    "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
    "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6";

// The hex text must decode to at least 16 bytes: memcpy copies 16 without looking at the length,
// so anything shorter would be read past its end.
AesCtrReader::Iv iv_of(const std::string& hex) {
  AesCtrReader::Iv iv{};
  const std::string raw = from_hex(hex);
  std::memcpy(iv.data(), raw.data(), 16);
  return iv;
}

// Returns a new reader at position 0 on each call. A failed create is only recorded by EXPECT,
// since gtest's ASSERT macros work only in functions that return void, and value() is called all
// the same.
AesCtrReader nist_reader(const std::string& cipher) {
  auto inner = std::make_unique<StringReaderWithData>(cipher);
  ErrorOr<AesCtrReader> reader = AesCtrReader::create(std::move(inner), from_hex(kNistKey), iv_of(kNistCounter));
  EXPECT_TRUE(reader.has_value());
  return std::move(reader).value();
}

TEST(AesCtrReader, DecryptsTheNistVectorFromAnyPosition) {
  const std::string cipher = from_hex(kNistCipher);
  const std::string plain = from_hex(kNistPlain);
  {
    AesCtrReader reader = nist_reader(cipher);
    // The limit of 1000 is well above the 64 bytes there are, so the comparison also shows that
    // reading stops at the end of the data and adds nothing.
    ErrorOr<std::string> all = testing::read_bytes(reader, 1000, 7);
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(all.value(), plain);
  }
  // Every start offset, including the middle of a 16-byte group (the
  // counter then starts at IV + t / 16 and t % 16 bytes are dropped).
  for (int64_t t : {0, 1, 5, 15, 16, 17, 31, 32, 47, 63, 64}) {
    SCOPED_TRACE(t);
    // A new reader for each offset keeps the counter and position of one round out of the next.
    // For t = 17 the counter is IV + 1 and one decrypted byte is dropped.
    AesCtrReader reader = nist_reader(cipher);
    ErrorOr<uint64_t> sought = reader.seek(t, 0);
    ASSERT_TRUE(sought.has_value());
    EXPECT_EQ(sought.value(), static_cast<uint64_t>(t));
    ErrorOr<std::string> rest = testing::read_bytes(reader, 1000, 5);
    ASSERT_TRUE(rest.has_value());
    // For t = 64 substr() is called with the string's own length, which is allowed and gives an
    // empty string: reading at the end must succeed with no bytes.
    EXPECT_EQ(rest.value(), plain.substr(static_cast<size_t>(t)));
  }
  // Past the end: nothing, and no failure.
  AesCtrReader reader = nist_reader(cipher);
  ASSERT_TRUE(reader.seek(70, 0).has_value());
  uint8_t byte;
  EXPECT_EQ(reader.read(&byte, 1).value(), 0u);
  // Without a length it cannot seek from the end.
  EXPECT_EQ(reader.seek(0, 2).error(), make_error_code(VR_UNSUPPORTED_SEEK_DIRECTION));
}

TEST(AesCtrReader, MatchesOpensslOverALongStream) {
  // A counter that wraps its low 64 bits, over more than a work buffer.
  std::string data(20000, '\0');
  // The cast keeps the low 8 bits. As 7 is odd, any 256 consecutive bytes hold each value once, so
  // output shifted by a few bytes can't pass for the right one.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 3);
  const std::string key(32, '\x11');
  testbed::Bytes16 iv{};
  // Bytes 8 to 15 are the low half of the big-endian counter and byte 7 is the lowest byte of the
  // high half. After the first 16 data bytes the counter goes from 00..01 ff..ff to 00..02 00..00;
  // adding in 64 bits alone would garble everything from byte 16 on.
  std::memset(iv.data() + 8, 0xFF, 8);
  iv[7] = 0x01;
  std::string cipher = data;
  // Encrypts in place, which is why cipher begins as a copy of data: the plaintext is still needed
  // for the comparison.
  testbed::aes256_ctr(cipher, key, iv);
  // 4096 is 256 whole groups, 4095 is 255 groups and 15 bytes, and 12345 is 771 groups and 9
  // bytes, so both whole and partial groups are met, all of them beyond the point where the low
  // half wraps.
  for (int64_t t : {0, 4095, 4096, 4097, 12345}) {
    ErrorOr<AesCtrReader> reader = AesCtrReader::create(std::make_unique<StringReaderWithData>(cipher), key, iv);
    ASSERT_TRUE(reader.has_value());
    ASSERT_TRUE(reader.value().seek(t, 0).has_value());
    ErrorOr<std::string> rest = testing::read_bytes(reader.value(), 100000, 3000);
    ASSERT_TRUE(rest.has_value());
    // Comparing inside EXPECT_TRUE makes a failure print the offset only, not two strings of up to
    // 20000 bytes.
    EXPECT_TRUE(rest.value() == data.substr(static_cast<size_t>(t))) << t;
  }
}

TEST(AesCtrReader, RefusesAKeyOfTheWrongLength) {
  testing::LogCapture log;
  // AES-256 takes 32 bytes, so 31 is the nearest length that is too short. The refusal must come
  // from create(), before any read, and the log has to give the length that was passed.
  ErrorOr<AesCtrReader> reader =
      AesCtrReader::create(std::make_unique<StringReaderWithData>("x"), std::string(31, 'k'), {});
  ASSERT_FALSE(reader.has_value());
  EXPECT_EQ(reader.error(), make_error_code(VR_BAD_KEY_LENGTH));
  EXPECT_NE(log.text().find("AesCtrReader::create() - bad key length (31)"), std::string::npos);
}

TEST(AddToIv, AddsAs128BitBigEndian) {
  struct Case {
    std::string in;
    int64_t n;
    std::string out;
  };
  // The rows cover a carry into the next byte, the wrap of all 128 bits to zero, a carry from the
  // low half into the high half, and negative steps, where 0 - 1 borrows through every byte. In
  // the last row feff + 0102 = 10001, so the bytes end in 0001 and the carry turns fd into fe.
  const std::vector<Case> cases = {
      {"000000000000000000000000000000ff", 1, "00000000000000000000000000000100"},
      {"ffffffffffffffffffffffffffffffff", 1, "00000000000000000000000000000000"},
      {"0000000000000000ffffffffffffffff", 1, "00000000000000010000000000000000"},
      {"00000000000000000000000000000001", -1, "00000000000000000000000000000000"},
      {"00000000000000000000000000000000", -1, "ffffffffffffffffffffffffffffffff"},
      {"f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff", 0x0102, "f0f1f2f3f4f5f6f7f8f9fafbfcfe0001"},
  };
  for (const Case& c : cases) {
    uint8_t out[16];
    add_to_iv(out, iv_of(c.in).data(), c.n);
    EXPECT_EQ(testbed::to_hex(std::string(reinterpret_cast<char*>(out), 16)), c.out) << c.in << " + " << c.n;
  }
}

// Each test plants an object in a provider held in memory and reads it back through
// read_virel_block(). Both sides use name_, which finds the object and is also the counter when
// the object is encrypted.
class ReadVirelBlock : public ::testing::Test {
protected:
  testbed::Bytes16 name_ = testbed::uuid_bytes("0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0");
  testing::MemoryStorageProvider provider_;
  // One decompression context serves all the reads of a test, so it must stay usable from one
  // block to the next. The fixture owns it and frees it in its destructor.
  ZSTD_DCtx* dctx_ = ZSTD_createDCtx();
  ~ReadVirelBlock() override { ZSTD_freeDCtx(dctx_); }

  // Planting again under the same name must replace the object, as the loops below plant one
  // object after another and read each back.
  void plant(const std::string& object) { provider_.set_object(testbed::uuid_text(name_), ObjectKind::block, object); }
  // With the defaults, type 0 and an empty key, the object is read as unencrypted; type 1 together
  // with a 32-byte key decrypts it.
  ErrorOr<VirelBufferPtr> read(VirelBufferPool& pool, int type = 0, const std::string& key = {}) {
    return read_virel_block(pool, dctx_, {}, provider_, name_, type, key);
  }
  // Takes length bytes from content_begin(), so what is compared is the block's data without the
  // flags byte.
  static std::string content(const VirelBufferPtr& b) {
    return std::string(reinterpret_cast<const char*>(b->content_begin()), b->length);
  }
};

TEST_F(ReadVirelBlock, FlagsTellRawFromZstd) {
  const std::string data = "the data of one block, the data of one block";
  struct Case {
    uint8_t flags;
    bool zstd;
  };
  // Only the low four bits choose the format: 0xF0 & 0x0F is 0, so the payload is raw, while 0x31
  // & 0x0F is 1, so it is a zstd frame. The high bits must have no effect.
  for (Case c : {Case{0x00, false}, Case{0x10, false}, Case{0xF0, false}, Case{0x01, true}, Case{0x0F, true},
                 Case{0x31, true}}) {
    SCOPED_TRACE(static_cast<int>(c.flags));
    std::string object(1, static_cast<char>(c.flags));
    object += c.zstd ? testbed::zstd_frame(data, 3) : data;
    plant(object);
    VirelBufferPool pool(100, 0, 1);
    ErrorOr<VirelBufferPtr> block = read(pool);
    ASSERT_TRUE(block.has_value()) << block.error().message();
    EXPECT_EQ(content(block.value()), data);
    // The flags byte must not count as content: for raw and zstd objects alike the data begins
    // exactly where the buffer's payload area does.
    EXPECT_EQ(block.value()->content_begin(), block.value()->payload_begin());
  }
}

TEST_F(ReadVirelBlock, EncryptedObjectsUseTheNameAsCounter) {
  const std::string key(32, '\x5c');
  const std::string data(3000, 'q');
  for (uint8_t flags : {0x00, 0x01}) {
    // The flags byte is encrypted together with the payload, so it can be judged only after
    // decryption. The object is encoded with name_ as its counter, and a reader that used any
    // other value would get garbage from the first byte.
    plant(testbed::encode_block_object(data, flags, 3, key, name_));
    VirelBufferPool pool(4096, 0, 1);
    ErrorOr<VirelBufferPtr> block = read(pool, 1, key);
    ASSERT_TRUE(block.has_value()) << block.error().message();
    EXPECT_EQ(content(block.value()), data);
  }
}

TEST_F(ReadVirelBlock, BoundsAndBadObjects) {
  testing::LogCapture log;
  struct Case {
    const char* what;
    // The whole stored object, flags byte included, so its payload is one byte shorter than this
    // string.
    std::string object;
    uint64_t capacity;
    uint64_t head_room;
    int type;
    std::string key;
    // A default-constructed code has the value 0 and stands for success; the loop tests it with
    // !c.expected.
    std::error_code expected;
    size_t length; // on success
  };
  const std::string key(32, 'k');
  // With a capacity of 10 and one byte of head room, an object of 1 + 10 bytes just fits and one
  // of 1 + 11 is refused. In the zstd row the frame of 101 equal bytes is itself far smaller than
  // the buffer, so what fails is the decompressed size, not the read.
  const std::vector<Case> cases = {
      {"one byte: an empty block", std::string(1, '\0'), 10, 1, 0, {}, {}, 0},
      {"raw payload filling the buffer exactly", std::string(1, '\0') + std::string(10, 'r'), 10, 1, 0, {}, {}, 10},
      {"raw payload one byte over the buffer",
       std::string(1, '\0') + std::string(11, 'r'),
       10,
       1,
       0,
       {},
       make_error_code(VR_BAD_BLOCK_SIZE),
       0},
      {"zstd payload larger than the buffer",
       std::string(1, '\1') + testbed::zstd_frame(std::string(101, 'z'), 3),
       100,
       1,
       0,
       {},
       make_error_code(VR_DECOMPRESSION_FAILURE),
       0},
      {"no flags byte", std::string(), 10, 1, 0, {}, make_error_code(VR_BAD_STORAGE_DATA), 0},
      {"no head room", std::string(1, '\0'), 10, 0, 0, {}, make_error_code(VR_INTERNAL_ERROR), 0},
      {"encryption type 2", std::string(1, '\0'), 10, 1, 2, key, make_error_code(VR_INVALID_PARAMETER), 0},
      {"31-byte key", std::string(1, '\0'), 10, 1, 1, std::string(31, 'k'), make_error_code(VR_BAD_KEY_LENGTH), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    plant(c.object);
    // The provider keeps counting over all the rows, so the opens of one row are the difference
    // between the counts before and after its read.
    const int opens_before = provider_.open_count(testbed::uuid_text(name_), ObjectKind::block);
    VirelBufferPool pool(c.capacity, 0, c.head_room);
    ErrorOr<VirelBufferPtr> block = read(pool, c.type, c.key);
    const int opens = provider_.open_count(testbed::uuid_text(name_), ObjectKind::block) - opens_before;
    if (!c.expected) {
      ASSERT_TRUE(block.has_value()) << block.error().message();
      EXPECT_EQ(block.value()->length, c.length);
    } else {
      ASSERT_FALSE(block.has_value());
      EXPECT_EQ(block.error(), c.expected);
    }
    // Without head room nothing is opened; a bad type is seen after opening.
    EXPECT_EQ(opens, c.head_room == 0 ? 0 : 1);
  }
  // The capture spans the whole loop, so both messages are looked for once at the end; they come
  // from the row with type 2 and the row with the oversized zstd payload.
  EXPECT_NE(log.text().find("Invalid encryption type: 2"), std::string::npos);
  EXPECT_NE(log.text().find("ZSTD decompression failed: "), std::string::npos);
}

TEST_F(ReadVirelBlock, ProviderFailuresComeBackUnchanged) {
  VirelBufferPool pool(10, 0, 1);
  ErrorOr<VirelBufferPtr> missing = read(pool);
  EXPECT_EQ(missing.error(), make_error_code(VR_FILE_DOES_NOT_EXIST));
  // A flags byte of 0 and four raw bytes are a valid block that fits the pool's 10 bytes, so only
  // the scripted fault can make this read fail.
  plant(std::string(5, '\0'));
  provider_.fail_reads_after(testbed::uuid_text(name_), ObjectKind::block, 0, make_error_code(VR_READ_FAILURE));
  EXPECT_EQ(read(pool).error(), make_error_code(VR_READ_FAILURE));
}

// The generator's objects, checked with programs that are not ours: every
// block decrypts with openssl (its name as IV), its payload after the flags
// byte decompresses with zstd, and md5sum of the result is the MD5 that the
// metadata (decrypted and decompressed the same way) gives for it.
TEST(GeneratedObjects, CheckOutWithOpensslZstdAndMd5sum) {
  testing::TempFolder dir;
  const std::string key_hex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  const std::string source = (dir / "source.img").string();
  const std::string store = (dir / "store").string();
  ASSERT_EQ(testing::run_command(std::string(DXQ_MKBACKUP) + " --make-image " + source + " --size 200000 --seed 9"), 0);
  std::string output;
  ASSERT_EQ(testing::run_command(std::string(DXQ_MKBACKUP) + " --source " + source + " --store " + store +
                                     " --block-size 16384 --meta-version 3 --key " + key_hex + " --compression zstd",
                                 &output),
            0)
      << output;
  const testbed::Manifest m = testbed::read_manifest(dir / "store" / "manifest.json");
  EXPECT_EQ(m.key, key_hex);
  EXPECT_EQ(m.encryption, 1);
  EXPECT_EQ(m.size, 200000u);

  // The metadata: version 3, size big-endian, payload encrypted with the
  // file id as IV, then one zstd frame of 32-byte entries.
  const std::string meta = testbed::read_file(testbed::meta_path(store, m.file_id));
  ASSERT_EQ(meta[0], 3);
  // The payload starts after one version byte and eight size bytes, hence at offset 9.
  testbed::write_file(dir / "payload.bin", meta.substr(9));
  std::string iv_hex = m.file_id;
  // openssl wants the IV as plain hex digits; without its dashes the id is 32 digits, which is 16
  // bytes.
  std::erase(iv_hex, '-');
  // The shell returns the status of zstd, the last program in the pipe. A wrong key or IV still
  // shows, because zstd refuses input that doesn't decrypt to a frame.
  ASSERT_EQ(testing::run_command("openssl enc -d -aes-256-ctr -K " + key_hex + " -iv " + iv_hex + " -in " +
                                     (dir / "payload.bin").string() + " | zstd -dc > " + (dir / "entries.bin").string(),
                                 &output),
            0)
      << output;
  const std::string entries = testbed::read_file(dir / "entries.bin");
  // 200000 / 16384 is a little over 12, so there are 13 blocks, the last with 200000 - 12 * 16384
  // = 3392 bytes. The exact size also keeps the 32-byte steps of the loop inside the string, so
  // the test must stop here if it is wrong.
  ASSERT_EQ(entries.size(), 13u * 32); // ceil(200000 / 16384) blocks

  size_t raw_blocks = 0, zstd_blocks = 0;
  for (size_t at = 0; at < entries.size(); at += 32) {
    // An entry is the block's 16-byte name followed by the 16-byte MD5 of its plain data.
    testbed::Bytes16 name, md5;
    std::memcpy(name.data(), entries.data() + at, 16);
    std::memcpy(md5.data(), entries.data() + at + 16, 16);
    const std::string object = testbed::block_path(store, name).string();
    const std::string plain = (dir / "plain.bin").string();
    const std::string data = (dir / "data.bin").string();
    ASSERT_EQ(testing::run_command("openssl enc -d -aes-256-ctr -K " + key_hex + " -iv " +
                                   testbed::to_hex(std::string(reinterpret_cast<char*>(name.data()), 16)) + " -in " +
                                   object + " -out " + plain),
              0);
    const std::string decrypted = testbed::read_file(plain);
    ASSERT_FALSE(decrypted.empty());
    if ((decrypted[0] & 0x0F) != 0) {
      ++zstd_blocks;
      // tail -c +2 starts its output at the second byte, which drops the flags byte.
      ASSERT_EQ(testing::run_command("tail -c +2 " + plain + " | zstd -dc > " + data), 0);
    } else {
      ++raw_blocks;
      ASSERT_EQ(testing::run_command("tail -c +2 " + plain + " > " + data), 0);
    }
    ASSERT_EQ(testing::run_command("md5sum " + data, &output), 0);
    // md5sum prints 32 hex digits and then the file name, so only the first 32 characters are
    // compared.
    EXPECT_EQ(output.substr(0, 32), testbed::to_hex(std::string(reinterpret_cast<char*>(md5.data()), 16)));
  }
  // Without this the test could pass with the zstd branch never taken.
  EXPECT_GT(zstd_blocks, 0u);

  // The same store restores to the source through storecat.
  ASSERT_EQ(testing::run_command(std::string(DXQ_STORECAT) + " --store " + store + " --manifest " + store +
                                     "/manifest.json --out " + (dir / "out.img").string(),
                                 &output),
            0)
      << output;
  // cmp returns 0 only for files equal in content and length, so the short last block must come
  // back as 3392 bytes and not padded to a full one.
  EXPECT_EQ(testing::run_command("cmp " + source + " " + (dir / "out.img").string()), 0);
}

} // namespace
} // namespace virel
