#pragma once
// Test helpers: whole-file reads and writes (TempFolder comes with them),
// deterministic bytes, and running a Debian tool for an independent answer.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "common/hex_text.h"
#include "platform/testing/temp_folder.h"

namespace virel::testing {

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

// Bytes from a fixed seed; `alphabet` small values make them compressible.
inline std::string seeded_bytes(size_t size, uint32_t seed, int alphabet = 256) {
  std::mt19937 random(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(random() % static_cast<uint32_t>(alphabet));
  return out;
}

// Runs a shell command line made only of fixed text and our own temporary
// paths; returns its standard output. Fails the test on a non-zero exit.
inline std::string run_tool(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run " << command;
    return output;
  }
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  const int status = ::pclose(pipe);
  EXPECT_EQ(status, 0) << command;
  return output;
}

// The digest tests compare lower-case hex texts; any byte container.
template <typename Container>
std::string to_hex(const Container& c) {
  return virel::to_hex(reinterpret_cast<const uint8_t*>(c.data()), c.size());
}

} // namespace virel::testing
