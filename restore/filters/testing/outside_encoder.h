#pragma once
// Test helper: stored blocks made by outside encoders (openssl enc,
// python3-cryptography, zstd, gzip, Python's zlib) and their check values
// from sha256sum, so that the decoding filters are checked against tools
// that share no code with them. Runs the tools in a temporary folder of its
// own; one encoder per thread.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "platform/testing/disk_image_tools.h"
#include "platform/testing/temp_folder.h"

namespace ImageRestoreLib::filter_testing {

namespace fs = std::filesystem;
using platform::disk_testing::quoted;
using platform::disk_testing::run;

inline constexpr uint32_t kBuffer = 131072;

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 random(seed);
  std::string out(n, '\0');
  // Half random, half runs: compressible yet not trivial.
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(i % 512 < 256 ? random() : i / 512);
  return out;
}

inline std::string hex(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

inline const std::string kKey = [] {
  std::string k(32, '\0');
  for (int i = 0; i < 32; ++i) k[i] = static_cast<char>(0xA0 + i);
  return k;
}();

enum class Cipher { none, cbc, ctr, gcm };
enum class Packing { none, zstd, gzip, zlib };

inline const char* name(Cipher c) {
  switch (c) {
    case Cipher::none: return "none";
    case Cipher::cbc: return "cbc";
    case Cipher::ctr: return "ctr";
    case Cipher::gcm: return "gcm";
  }
  return "?";
}
inline const char* name(Packing p) {
  switch (p) {
    case Packing::none: return "none";
    case Packing::zstd: return "zstd";
    case Packing::gzip: return "gzip";
    case Packing::zlib: return "zlib";
  }
  return "?";
}

// The stored form of plain: the outside tools' compress, then encrypt, with
// the IV (or nonce) in front as the stored blocks carry it.
class OutsideEncoder {
public:
  std::string compress(const std::string& plain, Packing packing) {
    const fs::path in = folder_ / "plain", out = folder_ / "packed";
    write_file(in, plain);
    switch (packing) {
      case Packing::none: return plain;
      case Packing::zstd: run("zstd -q -f -c " + quoted(in) + " > " + quoted(out)); break;
      case Packing::gzip: run("gzip -n -c " + quoted(in) + " > " + quoted(out)); break;
      case Packing::zlib:
        run("/usr/bin/python3 -c 'import sys, zlib; sys.stdout.buffer.write(zlib.compress(open(sys.argv[1], "
            "\"rb\").read()))' " +
            quoted(in) + " > " + quoted(out));
        break;
    }
    return read_file(out);
  }

  // iv: 16 bytes (CBC), 8 (CTR) or 12 (GCM); extra: openssl enc options.
  std::string encrypt(const std::string& data, Cipher cipher, const std::string& iv, const std::string& extra = "") {
    const fs::path in = folder_ / "clear", out = folder_ / "sealed";
    write_file(in, data);
    switch (cipher) {
      case Cipher::none: return data;
      case Cipher::cbc:
        run("openssl enc -aes-256-cbc " + extra + " -K " + hex(kKey) + " -iv " + hex(iv) + " -in " + quoted(in) +
            " -out " + quoted(out));
        break;
      case Cipher::ctr:
        run("openssl enc -aes-256-ctr -K " + hex(kKey) + " -iv " + hex(iv) + "0000000000000000 -in " + quoted(in) +
            " -out " + quoted(out));
        break;
      case Cipher::gcm:
        run("/usr/bin/python3 -c 'import sys\nfrom cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
            "sys.stdout.buffer.write(AESGCM(bytes.fromhex(sys.argv[1])).encrypt(bytes.fromhex(sys.argv[2]), "
            "open(sys.argv[3], \"rb\").read(), None))' " +
            hex(kKey) + " " + hex(iv) + " " + quoted(in) + " > " + quoted(out));
        break;
    }
    return iv + read_file(out);
  }

  std::string sha256_hex(const std::string& data) {
    const fs::path in = folder_ / "hashed";
    write_file(in, data);
    return run("sha256sum " + quoted(in)).substr(0, 64);
  }

private:
  virel::testing::TempFolder folder_{"dxq-filters-"};
};

inline std::string iv_for(Cipher cipher) {
  switch (cipher) {
    case Cipher::cbc: return std::string("\x10\x21\x32\x43\x54\x65\x76\x87\x98\xa9\xba\xcb\xdc\xed\xfe\x0f", 16);
    case Cipher::ctr: return std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
    case Cipher::gcm: return std::string("\xc0\xc1\xc2\xc3\xc4\xc5\xc6\xc7\xc8\xc9\xca\xcb", 12);
    case Cipher::none: break;
  }
  return {};
}

} // namespace ImageRestoreLib::filter_testing
