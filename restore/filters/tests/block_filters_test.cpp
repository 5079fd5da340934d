// Stored blocks made by outside encoders (openssl enc, python3-cryptography,
// zstd, gzip, Python's zlib) decode through the decryption, decompression and
// hash filters byte for byte, and every bad stream fails with its own text.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <boost/iostreams/device/array.hpp>
#include <boost/iostreams/filter/gzip.hpp>
#include <boost/iostreams/filter/zlib.hpp>
#include <boost/iostreams/filter/zstd.hpp>
#include <boost/iostreams/filtering_stream.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/hex_text.h"
#include "platform/testing/disk_image_tools.h"
#include "platform/testing/temp_folder.h"
#include "restore/filters/aes_decrypt.h"
#include "restore/filters/hash_calculator.h"
#include "restore/filters/testing/outside_encoder.h"

namespace ImageRestoreLib {
namespace {

namespace io = boost::iostreams;
namespace fs = std::filesystem;
using platform::disk_testing::quoted;
using platform::disk_testing::run;

using namespace filter_testing;

struct Decoded {
  std::string bytes;
  std::array<uint8_t, 32> digest{};
};

// A block chain as the restore plan filter builds one: hash nearest the
// reader, then the decompressor, then the decryption filter, then the block.
// read_step varies the reader's request sizes.
Decoded decode(const std::string& stored, Cipher cipher, Packing packing, const std::string& key = kKey,
               size_t read_step = 4093) {
  // Declared outside the chain's scope because the digest is read after the chain has gone; the
  // chain works on a copy that shares this object's implementation.
  hash_calculator hash(kBuffer);
  Decoded decoded;
  {
    io::filtering_istream chain;
    chain.push(hash);
    switch (packing) {
      case Packing::none: break;
      case Packing::zstd: chain.push(io::zstd_decompressor(4096), kBuffer); break;
      case Packing::gzip: chain.push(io::gzip_decompressor(15, 4096), kBuffer); break;
      case Packing::zlib: chain.push(io::zlib_decompressor(io::zlib_params(), 4096), 128); break;
    }
    switch (cipher) {
      case Cipher::none: break;
      case Cipher::cbc: chain.push(AesCbcDecrypt(key, kBuffer), 128); break;
      case Cipher::ctr: chain.push(AesCtrDecrypt(key, kBuffer), 128); break;
      case Cipher::gcm: chain.push(AesGcmDecrypt(key, kBuffer), 128); break;
    }
    // The source refers to the caller's string without copying it, so stored must outlive the
    // chain.
    chain.push(io::array_source(stored.data(), stored.size()));
    // Lets a filter's own exception leave read(), so that the failure tests see its type and text
    // and not just a failed stream.
    chain.exceptions(std::ios::badbit);
    std::vector<char> piece(read_step);
    size_t step = 1;
    for (;;) {
      // Requests of 1, 2, 4 ... up to read_step bytes, then read_step.
      chain.read(piece.data(), static_cast<std::streamsize>(std::min(step, read_step)));
      // The count is appended before the end is tested, because the read that meets the end of the
      // stream can still deliver bytes. With a read_step of 4093 the requests run 1, 2, 4 and so
      // on to 2048, then 4093.
      const auto got = chain.gcount();
      decoded.bytes.append(piece.data(), static_cast<size_t>(got));
      if (got == 0 || chain.eof()) break;
      step = std::min(step * 2, read_step);
    }
    // Closing the filters is what finishes the hash; the digest read below would otherwise still
    // be all zeros.
    chain.reset();
  }
  decoded.digest = hash.filter().digest();
  return decoded;
}

// Seven sizes, four packings and four ciphers give 112 round trips. The sizes sit on and next to
// the 16-byte AES block and the 131,072-byte filter buffer, where an error of one byte in
// refilling or padding would show.
TEST(BlockFiltersTest, OutsideEncodingsDecodeByteForByteWithTheirCheckValues) {
  OutsideEncoder encoder;
  // 400,000: a block over three times the filters' buffer, which the
  // library refills while plaintext is still staged.
  const size_t sizes[] = {0, 16, 17, 131071, 131072, 131073, 400000};
  for (size_t size : sizes) {
    const std::string plain = random_bytes(size, static_cast<uint32_t>(size));
    // The hash covers the plain bytes, so one expected value serves all sixteen combinations of a
    // size.
    const std::string expected_hash = encoder.sha256_hex(plain);
    for (Packing packing : {Packing::none, Packing::zstd, Packing::gzip, Packing::zlib}) {
      const std::string packed = encoder.compress(plain, packing);
      for (Cipher cipher : {Cipher::none, Cipher::cbc, Cipher::ctr, Cipher::gcm}) {
        SCOPED_TRACE(fmt::format("{} bytes, {} compression, {} encryption", size, name(packing), name(cipher)));
        const std::string stored = encoder.encrypt(packed, cipher, iv_for(cipher));
        // Odd sizes are read in steps of up to 4093 bytes, which do not line up with the buffers,
        // and even sizes in steps of up to 65536.
        const Decoded decoded = decode(stored, cipher, packing, kKey, size % 2 ? 4093 : 65536);
        ASSERT_EQ(decoded.bytes.size(), plain.size());
        // Compared as a bool, so a mismatch does not print up to 400,000 raw bytes.
        EXPECT_TRUE(decoded.bytes == plain);
        EXPECT_EQ(hex(std::string(decoded.digest.begin(), decoded.digest.end())), expected_hash);
      }
    }
  }
}

// The reader asks for one byte at a time: every staged byte comes out in
// order, and CBC's final block leaves over several calls.
TEST(BlockFiltersTest, OneByteReadsYieldTheSameBytes) {
  OutsideEncoder encoder;
  // 1,000 bytes are 62 full AES blocks and 8 bytes more, so CBC's final block carries 8 bytes of
  // text and 8 of padding.
  const std::string plain = random_bytes(1000, 7);
  for (Cipher cipher : {Cipher::cbc, Cipher::ctr, Cipher::gcm}) {
    SCOPED_TRACE(name(cipher));
    const std::string stored = encoder.encrypt(plain, cipher, iv_for(cipher));
    // A read_step of 1 also caps the doubling in decode(), so every request stays at one byte.
    const std::string got = decode(stored, cipher, Packing::none, kKey, 1).bytes;
    EXPECT_EQ(got.size(), plain.size());
    EXPECT_TRUE(got == plain);
  }
}

// A direct caller that offers the whole stored block at once and an output
// of 5 bytes: the filter keeps what it cannot hand out and takes nothing it
// would lose, including the final block of CBC.
template <typename Impl>
std::string drive(Impl& impl, const std::string& stored, size_t room) {
  std::string out;
  const char* source = stored.data();
  const char* const end = stored.data() + stored.size();
  std::vector<char> piece(room);
  // The bound turns a filter that makes no progress into a failed test instead of an endless loop.
  for (int calls = 0; calls < 100000; ++calls) {
    char* destination = piece.data();
    // The filter advances source through the reference. The flush argument is worked out before
    // the call, so it first becomes true on the call after the one that took the last input byte.
    const bool more = impl.filter(source, end, destination, piece.data() + room, source == end);
    // Output is kept before the result is looked at, since the call that reports the end may also
    // deliver bytes.
    out.append(piece.data(), static_cast<size_t>(destination - piece.data()));
    if (!more) return out;
  }
  ADD_FAILURE() << "the filter never ended";
  return out;
}

TEST(BlockFiltersTest, SmallOutputRoomLosesNothing) {
  OutsideEncoder encoder;
  // With room for 5 bytes a call, 333 bytes need at least 67 calls. CBC's final block holds 13 of
  // them, more than one call can take.
  const std::string plain = random_bytes(333, 11);
  {
    AesCbcDecryptImpl cbc(kKey, kBuffer);
    EXPECT_TRUE(drive(cbc, encoder.encrypt(plain, Cipher::cbc, iv_for(Cipher::cbc)), 5) == plain);
  }
  {
    AesCtrDecryptImpl ctr(kKey, kBuffer);
    EXPECT_TRUE(drive(ctr, encoder.encrypt(plain, Cipher::ctr, iv_for(Cipher::ctr)), 5) == plain);
  }
  {
    // The stored block is 12 bytes of IV, 333 of ciphertext and 16 of tag, 361 in all, so it has
    // to pass through the 64 bytes in several rounds.
    AesGcmDecryptImpl gcm(kKey, 64); // a ring much smaller than the block
    EXPECT_TRUE(drive(gcm, encoder.encrypt(plain, Cipher::gcm, iv_for(Cipher::gcm)), 5) == plain);
  }
}

// After close a filter decrypts a second stream with its own IV.
TEST(BlockFiltersTest, CloseReadiesTheFilterForTheNextStream) {
  OutsideEncoder encoder;
  const std::string first = random_bytes(100, 1), second = random_bytes(200, 2);
  std::string other_iv = iv_for(Cipher::gcm);
  // The second stream's IV differs in its first byte, so a filter that kept the old IV would fail
  // the tag check.
  other_iv[0] = 'x';
  AesGcmDecryptImpl gcm(kKey, kBuffer);
  EXPECT_TRUE(drive(gcm, encoder.encrypt(first, Cipher::gcm, iv_for(Cipher::gcm)), 4096) == first);
  gcm.close();
  EXPECT_TRUE(drive(gcm, encoder.encrypt(second, Cipher::gcm, other_iv), 4096) == second);
  AesCbcDecryptImpl cbc(kKey, kBuffer);
  EXPECT_TRUE(drive(cbc, encoder.encrypt(first, Cipher::cbc, iv_for(Cipher::cbc)), 4096) == first);
  cbc.close();
  // A stale IV in CBC would spoil only the first 16 bytes and raise no error, so it is the
  // comparison of the text that catches it.
  EXPECT_TRUE(drive(cbc, encoder.encrypt(second, Cipher::cbc, std::string(16, 'i')), 4096) == second);
}

TEST(BlockFiltersTest, StreamsWithoutCiphertextYieldNothing) {
  OutsideEncoder encoder;
  struct Case {
    const char* what;
    Cipher cipher;
    std::string stored;
  };
  // A lone GCM IV counts as an empty stream here, not as a missing tag; the failure test below
  // covers 1 to 15 bytes after it. The last case is 28 bytes long: the IV and a complete tag with
  // no ciphertext between them.
  const Case cases[] = {
      {"empty CBC", Cipher::cbc, ""},
      {"empty CTR", Cipher::ctr, ""},
      {"empty GCM", Cipher::gcm, ""},
      {"CBC IV alone", Cipher::cbc, iv_for(Cipher::cbc)},
      {"CTR nonce alone", Cipher::ctr, iv_for(Cipher::ctr)},
      {"GCM IV alone", Cipher::gcm, iv_for(Cipher::gcm)},
      {"GCM IV and the tag of an empty text", Cipher::gcm, encoder.encrypt("", Cipher::gcm, iv_for(Cipher::gcm))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(decode(c.stored, c.cipher, Packing::none).bytes, "");
  }
}

// The counter block is the stream's first 8 bytes and 8 zero bytes; the
// plaintext begins at byte 8 of the stream.
TEST(BlockFiltersTest, CtrCounterBlockIsTheNonceAndEightZeroBytes) {
  OutsideEncoder encoder;
  const std::string plain = random_bytes(40, 3);
  const std::string stored = encoder.encrypt(plain, Cipher::ctr, iv_for(Cipher::ctr));
  // 8 bytes of nonce and 40 of ciphertext make 48: CTR adds neither padding nor a tag.
  ASSERT_EQ(stored.size(), 8 + plain.size());
  EXPECT_TRUE(decode(stored, Cipher::ctr, Packing::none).bytes == plain);
}

// Runs the action and returns the text of what it throws. An exception of another type comes back
// with a prefix, so a comparison with the expected text fails and still shows what arrived; asking
// for std::exception accepts every type derived from it.
template <typename Exception>
std::string failure_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& e) {
    if constexpr (!std::is_same_v<Exception, std::exception>) {
      if (dynamic_cast<const Exception*>(&e) == nullptr) return std::string("other exception: ") + e.what();
    }
    return e.what();
  }
  return "no exception";
}

TEST(BlockFiltersTest, BadStreamsFailWithTheirTexts) {
  OutsideEncoder encoder;
  const std::string plain = random_bytes(100, 5);
  std::string flipped_tag = encoder.encrypt(plain, Cipher::gcm, iv_for(Cipher::gcm));
  // The tag is the last 16 bytes of the stored block, so one flipped bit at the end leaves the
  // ciphertext intact and spoils only the authentication.
  flipped_tag.back() = static_cast<char>(flipped_tag.back() ^ 1);
  // Sixteen zero bytes encrypted without padding decrypt to a last byte of 0,
  // which is no PKCS#7 padding.
  const std::string bad_padding = encoder.encrypt(std::string(16, '\0'), Cipher::cbc, iv_for(Cipher::cbc), "-nopad");

  struct Case {
    std::string what;
    Cipher cipher;
    std::string stored;
    std::string text; // the start of the failure's text
  };
  std::vector<Case> cases = {
      {"a flipped GCM tag", Cipher::gcm, flipped_tag, "gcm decrypt final failed "},
      {"bad CBC padding", Cipher::cbc, bad_padding, "decrypt final failed error:"},
  };
  // Each of these lengths is shorter than the 16-byte tag, so no split into ciphertext and tag is
  // possible.
  for (int n = 1; n <= 15; ++n) {
    cases.push_back({fmt::format("{} bytes after the GCM IV", n), Cipher::gcm,
                     iv_for(Cipher::gcm) + std::string(static_cast<size_t>(n), 'z'), "tag not remaining for gcm"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = failure_of<std::exception>([&] { (void)decode(c.stored, c.cipher, Packing::none); });
    // Only the start is compared, because the decryption failures go on with further detail after
    // the fixed words.
    EXPECT_EQ(text.substr(0, c.text.size()), c.text) << text;
  }
  // The CBC padding failure names OpenSSL's reason.
  EXPECT_NE(
      failure_of<crypto_error>([&] { (void)decode(bad_padding, Cipher::cbc, Packing::none); }).find("bad decrypt"),
      std::string::npos);
  // The 25 characters are the fixed words with their trailing space. An exception other than
  // crypto_error would begin with the helper's prefix and fail here.
  EXPECT_EQ(failure_of<crypto_error>([&] { (void)decode(flipped_tag, Cipher::gcm, Packing::none); }).substr(0, 25),
            "gcm decrypt final failed ");
}

TEST(BlockFiltersTest, ConstructionRefusesBadKeysAndATinyGcmBuffer) {
  // 31 and 33 lie on either side of the accepted 32. A length of 16 would do for AES-128, but
  // these filters refuse it.
  for (size_t length : {0, 16, 31, 33}) {
    SCOPED_TRACE(length);
    const std::string key(length, 'k');
    EXPECT_EQ(failure_of<crypto_error>([&] { AesCbcDecrypt f(key, kBuffer); }), "bad key length");
    EXPECT_EQ(failure_of<crypto_error>([&] { AesCtrDecrypt f(key, kBuffer); }), "bad key length");
    EXPECT_EQ(failure_of<crypto_error>([&] { AesGcmDecrypt f(key, kBuffer); }), "bad key length");
  }
  // 16 and 17 mark the two sides of the limit: a buffer no larger than the tag is refused, and one
  // byte more is enough.
  EXPECT_EQ(failure_of<crypto_error>([&] { AesGcmDecrypt f(kKey, 16); }),
            "buffer size must be greater than 16 for gcm decrypt");
  EXPECT_EQ(failure_of<crypto_error>([&] { AesGcmDecrypt f(kKey, 17); }), "no exception");
}

TEST(HashCalculatorTest, PassesBytesThroughAndDigestsEachStreamAfresh) {
  OutsideEncoder encoder;
  hash_calculator_impl hash;
  // The empty stream comes between two others, so a digest that carried bytes over from the first
  // would show at once.
  for (const std::string& data : {random_bytes(70000, 9), std::string(), std::string("abc")}) {
    EXPECT_TRUE(drive(hash, data, 1000) == data);
    // Needed on each round: it stores the digest and clears the finished mark, without which the
    // next drive() would return nothing.
    hash.close();
    EXPECT_EQ(hex(std::string(hash.digest().begin(), hash.digest().end())), encoder.sha256_hex(data));
  }
}

TEST(StagingBufferTest, FillsOnlyWhenEmptyAndDrainsInPieces) {
  StagingBuffer staging(8);
  staging.append(reinterpret_cast<const uint8_t*>("abcdef"), 6);
  // One byte would fit in the 2 that are free, so this refusal comes from the held bytes alone;
  // the 3 bytes tried next fail on size first.
  EXPECT_EQ(failure_of<virel::zuz_error>([&] { staging.append(reinterpret_cast<const uint8_t*>("g"), 1); }),
            "write to non-empty buffer");
  EXPECT_EQ(failure_of<virel::zuz_error>([&] { staging.append(reinterpret_cast<const uint8_t*>("ghi"), 3); }),
            "buffer too small for write");
  EXPECT_EQ(failure_of<virel::zuz_error>([&] { (void)staging.write_area(); }), "write to non-empty buffer");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(staging.take(4)), 4), "abcd");
  EXPECT_EQ(staging.held(), 2u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(staging.take(2)), 2), "ef");
  EXPECT_EQ(staging.held(), 0u);
  // Taking the last 2 bytes moved both positions back to the start, so the whole capacity of 8 is
  // open to a direct write. The bytes count as held only after commit().
  uint8_t* area = staging.write_area();
  std::memcpy(area, "12345678", 8);
  staging.commit(8);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(staging.take(8)), 8), "12345678");
}

TEST(CircularBufferTest, WrapsAndRefusesOverflowAndShortTakes) {
  CircularBuffer ring(8);
  const auto* bytes = reinterpret_cast<const uint8_t*>("abcdefghij");
  // After 6 bytes in and 4 out, "ef" remains. Adding "ghij" makes 6 held and 2 free, and "ab" then
  // fills the ring, so the full read gives "efghijab", oldest first.
  ring.append(bytes, 6);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ring.take(4)), 4), "abcd");
  ring.append(bytes + 6, 4); // wraps at the end of the storage
  EXPECT_EQ(ring.size(), 6u);
  EXPECT_EQ(ring.free(), 2u);
  ring.append(bytes, 2);
  EXPECT_EQ(ring.size(), 8u); // equal positions while not empty: full
  EXPECT_EQ(failure_of<std::overflow_error>([&] { ring.append(bytes, 1); }), "write too large in cb");
  uint8_t out[8];
  ASSERT_EQ(ring.read(out, 8), 8u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out), 8), "efghijab");
  EXPECT_EQ(ring.size(), 0u);
  ring.append(bytes, 3);
  // Three bytes are held, so taking four must throw and not hand out a stale byte.
  EXPECT_EQ(failure_of<std::runtime_error>([&] { (void)ring.take(4); }), "invalid read size in cb");
}

} // namespace
} // namespace ImageRestoreLib
