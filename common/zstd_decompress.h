#pragma once
// Decompression of a byte string that may or may not be a Zstandard stream
// (the serialised restore plan comes either way).

#include <string>

namespace virel {

// The decompressed content of input; when input is not a valid Zstandard
// stream, logs two warnings and returns input unchanged. Never throws for
// bad input.
std::string zstd_decompress(std::string input);

} // namespace virel
