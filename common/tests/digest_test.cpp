// Digests, HMAC, Base64 and CRC-32: the published vectors, agreement with
// Debian's tools on random files, and the failure paths.

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/evp.h>

#include <sstream>
#include <string>

#include "common/base64.h"
#include "common/crypto_error.h"
#include "common/digest.h"
#include "common/errors.h"
#include "common/tests/known_vectors.h"
#include "common/tests/log_capture.h"
#include "common/tests/test_files.h"

namespace virel {
namespace {

using testing::run_tool;
using testing::seeded_bytes;
using testing::TempFolder;
using testing::to_hex;
using testing::VectorKind;
using testing::write_file;

// One table drives all the algorithms, and the kind of each row selects the calls. Where buffer,
// string and stream forms exist, each must give the same expected hex text.
TEST(DigestTest, KnownVectors) {
  for (const testing::KnownVector& v : testing::known_vectors()) {
    SCOPED_TRACE(::testing::Message() << "kind " << static_cast<int>(v.kind) << " input of " << v.input.size()
                                      << " bytes: " << v.input.substr(0, 40));
    switch (v.kind) {
      case VectorKind::md5: {
        ErrorOr<std::array<uint8_t, 16>> digest = calc_md5_buffer(v.input.data(), v.input.size());
        ASSERT_TRUE(digest.has_value());
        EXPECT_EQ(to_hex(digest.value()), v.expected);
        std::istringstream stream(v.input);
        // The "-fips" property drops a FIPS requirement set as the library default, under which
        // MD5 could not be fetched.
        EXPECT_EQ(to_hex(calc_hash_stream(stream, "MD5", "-fips")), v.expected);
        break;
      }
      case VectorKind::sha256: {
        ErrorOr<std::array<uint8_t, 32>> digest = calc_sha256_buffer(v.input.data(), v.input.size());
        ASSERT_TRUE(digest.has_value());
        EXPECT_EQ(to_hex(digest.value()), v.expected);
        EXPECT_EQ(to_hex(calc_sha256_string(v.input)), v.expected); // raw bytes, not hex
        EXPECT_EQ(calc_sha256_string(v.input).size(), 32u);
        EXPECT_EQ(to_hex(calc_sha256_bytes(v.input.data(), v.input.size())), v.expected);
        std::istringstream stream(v.input);
        EXPECT_EQ(to_hex(calc_hash_stream(stream, "SHA2-256", nullptr)), v.expected);
        break;
      }
      case VectorKind::hmac_sha256: EXPECT_EQ(to_hex(hmac256(v.key, v.input)), v.expected); break;
      case VectorKind::base64: {
        EXPECT_EQ(base64_encode(v.input), v.expected);
        ErrorOr<std::string> decoded = base64_decode(v.expected);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(decoded.value(), v.input);
        break;
      }
      case VectorKind::crc32: {
        std::istringstream stream(v.input);
        // One pass over the stream yields both the checksum and the number of bytes read.
        auto [crc, count] = calc_crc32_stream(stream);
        EXPECT_EQ(to_hex(crc), v.expected);
        EXPECT_EQ(count, v.input.size());
        break;
      }
    }
  }
}

// The sizes cover empty input, a single byte, both sides of 8192, an odd length and a full
// mebibyte, so that input taken in pieces is tested at its edges. The seed depends on the size,
// which makes a failure repeatable.
TEST(DigestTest, RandomFilesAgreeWithTheTools) {
  TempFolder folder;
  for (size_t size : {size_t{0}, size_t{1}, size_t{8191}, size_t{8192}, size_t{100003}, size_t{1 << 20}}) {
    SCOPED_TRACE(size);
    const std::string data = seeded_bytes(size, static_cast<uint32_t>(size) + 17);
    const std::filesystem::path file = folder / "random.bin";
    write_file(file, data);
    const std::string quoted = file.string();

    // The tool prints the digest first and the file name after it, so the first 32 characters are
    // the 16 bytes in hex. SHA-256 below needs 64 for its 32 bytes.
    const std::string md5sum = run_tool("md5sum " + quoted).substr(0, 32);
    EXPECT_EQ(to_hex(calc_md5_buffer(data.data(), data.size()).value()), md5sum);

    const std::string sha256sum = run_tool("sha256sum " + quoted).substr(0, 64);
    EXPECT_EQ(to_hex(calc_sha256_file(file)), sha256sum);
    EXPECT_EQ(to_hex(calc_sha256_buffer(data.data(), data.size()).value()), sha256sum);

    // The key goes unquoted into a shell command, so it is built only from characters the shell
    // leaves alone, for example k3y-8191.
    const std::string key = "k3y-" + std::to_string(size);
    // The -r option puts the digest at the start of the line, which is what lets the first 64
    // characters be cut off as the result.
    std::string hmac = run_tool("openssl dgst -sha256 -hmac " + key + " -r " + quoted).substr(0, 64);
    EXPECT_EQ(to_hex(hmac256(key, data)), hmac);

    // -w0 turns off line wrapping, to match base64_encode, which emits no line breaks.
    const std::string base64 = run_tool("base64 -w0 " + quoted);
    EXPECT_EQ(base64_encode(data), base64);
    ErrorOr<std::string> decoded = base64_decode(base64);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded.value(), data);

    // gzip's trailer holds the CRC-32 (little-endian) of what it packed.
    const std::string trailer = run_tool("gzip -c -n " + quoted + " | tail -c 8 | od -An -tx1 -N4");
    // od prints the four bytes separated by spaces, lowest first. Joining them in reverse gives
    // the usual notation: 26 39 f4 cb becomes cbf43926.
    std::istringstream bytes(trailer);
    std::string b0, b1, b2, b3;
    bytes >> b0 >> b1 >> b2 >> b3;
    EXPECT_EQ(to_hex(calc_crc32_file(file)), b3 + b2 + b1 + b0);
  }
}

// A default string_view has a null data pointer, while "" has a valid pointer and length zero.
// Both must count as an empty key and give the same code as the tool.
TEST(DigestTest, HmacWithAnEmptyKey) {
  const std::string tool = run_tool("openssl dgst -sha256 -hmac '' -r /dev/null").substr(0, 64);
  EXPECT_EQ(to_hex(hmac256(std::string_view(), std::string_view())), tool);
  EXPECT_EQ(to_hex(hmac256("", "")), tool);
}

// The two file forms report failure differently: calc_sha256_file returns an empty string, and
// calc_crc32_file throws with the system's error code.
TEST(DigestTest, FileFormsOnMissingFiles) {
  testing::LogCapture log;
  TempFolder folder;
  // A missing file is a failure, not the digest of nothing.
  EXPECT_EQ(calc_sha256_file(folder / "missing"), "");
  EXPECT_EQ(calc_sha256_file(folder.path()), ""); // a folder is no file either
  try {
    calc_crc32_file(folder / "missing");
    ADD_FAILURE() << "no exception";
  } catch (const std::ios_base::failure& e) {
    // rfind with position 0 tests only the start of the text, since the library may append the
    // description of the code.
    EXPECT_EQ(std::string(e.what()).rfind("failed opening file", 0), 0u) << e.what();
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
  }
}

// Extracting the word leaves the stream at its end with eofbit set. clear() resets the flag but
// not the position, so hashing must begin there without rewinding and give the SHA-256 of empty
// input.
TEST(DigestTest, StreamAlreadyAtItsEndDigestsNothing) {
  std::istringstream stream("abc");
  std::string sink;
  stream >> sink;
  stream.clear();
  EXPECT_EQ(to_hex(calc_hash_stream(stream, "SHA2-256", nullptr)),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(DigestTest, HashFailures) {
  testing::LogCapture log;
  ErrorOr<std::array<uint8_t, 16>> unknown = calc_hash<16>("NO-SUCH-DIGEST", nullptr, "x", 1);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), make_error_code(VR_HASH_FAILURE));
  // The template argument fixes the size of the result. SHA2-256 produces 32 bytes and 16 were
  // asked for, so the call fails instead of cutting the digest short.
  ErrorOr<std::array<uint8_t, 16>> wrong_size = calc_hash<16>("SHA2-256", nullptr, "x", 1);
  ASSERT_FALSE(wrong_size.has_value());
  EXPECT_EQ(wrong_size.error(), make_error_code(VR_INTERNAL_ERROR));
  std::istringstream stream("x");
  // The stream form has no ErrorOr to return, so the same unknown name arrives as an exception.
  EXPECT_THROW(calc_hash_stream(stream, "NO-SUCH-DIGEST", nullptr), zuz_error);
  const std::string text = log.text();
  EXPECT_NE(text.find("EVP_MD_fetch() call failed"), std::string::npos);
  EXPECT_NE(text.find("calc_hash() - unexpected hash size 32; expected 16"), std::string::npos);
  // The failed fetches leave entries in OpenSSL's error queue for this thread, which later tests
  // would otherwise find.
  ERR_clear_error();
}

// The setting applies to the default library context, so it affects the whole process. Results are
// gathered while it is on and mostly checked after it is off again, so a failed check on MD5 can't
// leave it enabled for later tests.
TEST(DigestTest, Md5StaysAvailableWhenFipsIsTheDefaultProperty) {
  ASSERT_EQ(EVP_default_properties_enable_fips(nullptr, 1), 1);
  EVP_MD* plain = EVP_MD_fetch(nullptr, "MD5", nullptr);
  ErrorOr<std::array<uint8_t, 16>> md5 = calc_md5_buffer("abc", 3);
  // Freeing a null pointer is allowed, so this needs no check although the plain fetch is expected
  // to fail.
  EVP_MD_free(plain);
  ASSERT_EQ(EVP_default_properties_enable_fips(nullptr, 0), 1);
  ERR_clear_error();
  EXPECT_EQ(plain, nullptr); // no FIPS provider offers MD5
  ASSERT_TRUE(md5.has_value());
  EXPECT_EQ(to_hex(md5.value()), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Base64Test, MalformedTextIsRefused) {
  struct Case {
    const char* text;
    const char* decoded; // nullptr: malformed
  };
  const Case cases[] = {
      {"Zm9vYmFy", "foobar"},
      {" Zm9v\r\nYmFy\t", "foobar"}, // whitespace is skipped wherever it stands
      {"Zg = =", "f"},
      {"Zg=", nullptr},      // leftover characters
      {"Zg", nullptr},       // a group without its padding
      {"Zm9vY", nullptr},    //
      {"Z===", nullptr},     // too much padding
      {"====", nullptr},     //
      {"Zg==Zg==", nullptr}, // padding inside the text
      {"Zm=v", nullptr},     //
      {"Zm9v!A==", nullptr}, // outside the alphabet
      {"Zm9v-_==", nullptr}, // the URL-safe alphabet is another alphabet
      {"Zm9\x80", nullptr},  //
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ErrorOr<std::string> decoded = base64_decode(c.text);
    // Malformed text must give VR_BAD_FORMAT and no partial output. Empty text is valid and
    // decodes to an empty string.
    if (c.decoded == nullptr) {
      ASSERT_FALSE(decoded.has_value());
      EXPECT_EQ(decoded.error(), make_error_code(VR_BAD_FORMAT));
    } else {
      ASSERT_TRUE(decoded.has_value());
      EXPECT_EQ(decoded.value(), c.decoded);
    }
  }
  const std::string hundred = seeded_bytes(100, 9);
  const std::string text = base64_encode(hundred);
  // 100 bytes make 34 groups of three, the last one padded, and each group becomes four
  // characters: 34 * 4 = 136.
  EXPECT_EQ(text.size(), 136u);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(base64_decode(text).value(), hundred);
}

// OpenSSL keeps errors in a queue for each thread, oldest first. Each logging call here must
// remove one entry, so that later reports are matched with their own errors.
TEST(CryptoErrorTest, TakesExactlyOneQueueEntryAndNamesCallFirst) {
  ERR_clear_error();
  ERR_raise(ERR_LIB_EVP, EVP_R_UNSUPPORTED_ALGORITHM);
  ERR_raise(ERR_LIB_EVP, EVP_R_BAD_DECRYPT);
  const unsigned long first = ERR_peek_error();
  {
    // With nothing capturing, error records are dropped: the entry still goes.
    log_crypto_error("hmac256", "EVP_MAC_final");
  }
  // The older entry has gone, and the second one raised is now at the front.
  EXPECT_EQ(ERR_GET_REASON(ERR_peek_error()), EVP_R_BAD_DECRYPT);
  {
    testing::LogCapture log;
    EVP_MD* md5 = EVP_MD_fetch(nullptr, "MD5", "-fips");
    // Takes the bad decrypt entry left from above. This form puts the function in parentheses and
    // the digest's name after the failed call, where log_crypto_error puts its first argument.
    log_digest_error(md5, "calc_hash", "EVP_DigestUpdate");
    EVP_MD_free(md5);
    const std::string text = log.text();
    EXPECT_NE(text.find("crypto error(calc_hash): EVP_DigestUpdate failed, MD5 0x"), std::string::npos) << text;
    EXPECT_NE(text.find("bad decrypt"), std::string::npos) << text;

    ERR_raise(ERR_LIB_EVP, EVP_R_UNSUPPORTED_ALGORITHM);
    log_crypto_error("hmac256", "EVP_MAC_final");
    EXPECT_NE(log.text().find("crypto error: EVP_MAC_final failed, hmac256 0x"), std::string::npos) << log.text();
  }
  // Three errors were raised and three calls logged, so nothing may remain.
  EXPECT_EQ(ERR_peek_error(), 0u);
  (void)first;
}

} // namespace
} // namespace virel
