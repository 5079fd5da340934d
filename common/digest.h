#pragma once
// Message digests, HMAC-SHA-256 and CRC-32 of files. Digests are raw bytes
// (16 for MD5, 32 for SHA-256); hex or Base64 rendering is the caller's.
// Every algorithm is fetched from OpenSSL's default library context on each
// call and released before returning. MD5 is fetched with the property
// query "-fips" so it still works while FIPS mode is on; everything else is
// fetched without a query (and so comes from the FIPS provider then).
//
// Failures: the ErrorOr forms carry VR_HASH_FAILURE (an OpenSSL call failed)
// or VR_INTERNAL_ERROR (the algorithm's digest size is not N); the string
// forms return an empty string. Every OpenSSL failure is logged once.
// Reentrant, no state between calls; safe on any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <istream>
#include <string>
#include <string_view>
#include <utility>

#include <openssl/evp.h>

#include "common/error_or.h"

namespace virel {

// The digest of size bytes at data with the named algorithm ("MD5",
// "SHA2-256"); properties may be null. Instances: N = 16 and N = 32.
template <size_t N>
ErrorOr<std::array<uint8_t, N>> calc_hash(const char* algorithm, const char* properties, const void* data, size_t size);

ErrorOr<std::array<uint8_t, 16>> calc_md5_buffer(const void* data, size_t size);
ErrorOr<std::array<uint8_t, 32>> calc_sha256_buffer(const void* data, size_t size);
// The 32 digest bytes as a string; "" on failure.
std::string calc_sha256_bytes(const void* data, size_t size);
std::string calc_sha256_string(std::string_view data);

// The digest of everything the stream yields from where it stands, read in
// 8 KiB pieces; "" when a digest call fails. Throws zuz_error "Digest
// algorithm not found for the given NID" when the algorithm can't be
// fetched; an exception of the stream passes through.
std::string calc_hash_stream(std::istream& stream, const char* algorithm, const char* properties);
// SHA-256 of a file's bytes; "" when the file can't be opened or read.
std::string calc_sha256_file(const std::filesystem::path& path);

// HMAC-SHA-256 of message under key: 32 bytes. Throws std::system_error
// carrying VR_HASH_FAILURE when an OpenSSL call fails (logged first).
std::string hmac256(std::string_view key, std::string_view message);

// CRC-32 (zlib's, ISO-HDLC) of everything the stream yields, as four bytes
// most significant first, and the number of bytes read. A read error of the
// stream is thrown (the stream is set to throw on its bad flag).
std::pair<std::array<uint8_t, 4>, uint64_t> calc_crc32_stream(std::istream& stream);
// Throws std::ios_base::failure "failed opening file: ..." when the file
// can't be opened.
std::array<uint8_t, 4> calc_crc32_file(const std::filesystem::path& path);

} // namespace virel
