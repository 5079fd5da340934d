/*
 * Runs a byte string through a Boost.Iostreams Zstandard filter in memory and falls back to the
 * input itself when that throws.
 */
#include "common/zstd_decompress.h"

#include <exception>
#include <sstream>

#include <boost/iostreams/copy.hpp>
#include <boost/iostreams/device/array.hpp>
#include <boost/iostreams/filter/zstd.hpp>
#include <boost/iostreams/filtering_stream.hpp>

#include "common/logging.h"

namespace virel {

std::string zstd_decompress(std::string input) {
  namespace io = boost::iostreams;
  constexpr std::streamsize kWorkBuffer = 4096;
  constexpr std::streamsize kFilterBuffer = 128;
  constexpr std::streamsize kCopyStep = 4096;
  try {
    io::filtering_istream in;
    in.push(io::zstd_decompressor(kWorkBuffer), kFilterBuffer);
    // The source reads input's bytes in place without changing them, so the handler below can
    // return input whole; any partial output is dropped with out.
    in.push(io::array_source(input.data(), input.size()));
    std::ostringstream out;
    io::copy(in, out, kCopyStep);
    return std::move(out).str();
  } catch (const std::exception& e) {
    log_warning("Cannot decompress protobuf: {}", e.what());
    log_warning("Assumption: protobuf is not compressed.");
    return input;
  }
}

} // namespace virel
