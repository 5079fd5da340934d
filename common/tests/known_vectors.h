#pragma once
// Published test vectors for the digest, MAC, Base64 and CRC helpers, in one
// table: RFC 1321 (MD5), FIPS 180-4 / NIST examples (SHA-256), RFC 4231
// (HMAC-SHA-256), RFC 4648 (Base64) and the CRC-32 check value.

#include <string>
#include <vector>

namespace virel::testing {

enum class VectorKind { md5, sha256, hmac_sha256, base64, crc32 };

struct KnownVector {
  VectorKind kind;
  std::string key;      // HMAC only
  std::string input;    // the message
  std::string expected; // hex digest; for Base64 the text
};

inline const std::vector<KnownVector>& known_vectors() {
  static const std::vector<KnownVector> vectors = {
      {VectorKind::md5, "", "", "d41d8cd98f00b204e9800998ecf8427e"},
      {VectorKind::md5, "", "a", "0cc175b9c0f1b6a831c399e269772661"},
      {VectorKind::md5, "", "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {VectorKind::md5, "", "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {VectorKind::md5, "", "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {VectorKind::md5, "", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {VectorKind::md5, "", "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      {VectorKind::sha256, "", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {VectorKind::sha256, "", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {VectorKind::sha256, "", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {VectorKind::sha256, "", std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {VectorKind::hmac_sha256, std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {VectorKind::hmac_sha256, "Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {VectorKind::hmac_sha256, std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {VectorKind::hmac_sha256,
       std::string(
           "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19"),
       std::string(50, '\xcd'), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {VectorKind::hmac_sha256, std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {VectorKind::hmac_sha256, std::string(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
       "hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
      {VectorKind::base64, "", "", ""},
      {VectorKind::base64, "", "f", "Zg=="},
      {VectorKind::base64, "", "fo", "Zm8="},
      {VectorKind::base64, "", "foo", "Zm9v"},
      {VectorKind::base64, "", "foob", "Zm9vYg=="},
      {VectorKind::base64, "", "fooba", "Zm9vYmE="},
      {VectorKind::base64, "", "foobar", "Zm9vYmFy"},
      {VectorKind::crc32, "", "123456789", "cbf43926"},
      {VectorKind::crc32, "", "", "00000000"},
  };
  return vectors;
}

} // namespace virel::testing
