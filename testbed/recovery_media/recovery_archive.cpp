#include "testbed/recovery_media/recovery_archive.h"

#include <fstream>
#include <random>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/digest.h"
#include "common/hex_text.h"
#include "common/private_folder.h"
#include "common/process.h"

namespace testbed {
namespace {

namespace fs = std::filesystem;

// Makes the parent folders first, so callers can name a deep path at once. The stream's state
// covers a failed open as well as a failed write.
void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Bytes of a fixed seed: the same options give the same archive content.
std::string generated_bytes(size_t size, uint64_t seed) {
  // The C++ standard fixes the output of this generator, so the bytes are the same with every
  // standard library.
  std::mt19937_64 random(seed);
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; i += 8) {
    const uint64_t word = random();
    // Spreads a word over eight bytes, lowest first. For a size of 10 the second word fills bytes
    // 8 and 9 and the rest of it is dropped.
    for (size_t j = 0; j < 8 && i + j < size; ++j) bytes[i + j] = static_cast<char>(word >> (8 * j));
  }
  return bytes;
}

void run_tool(const std::vector<std::string>& command) {
  uint32_t exit_code = 0;
  const std::string output = virel::execute_shell_command(command, exit_code);
  // The tool's output goes into the message, as it is the only hint at what went wrong.
  if (exit_code != 0) throw std::runtime_error(fmt::format("{} failed ({}): {}", command[0], exit_code, output));
}

} // namespace

std::string make_recovery_archive(const fs::path& zip_path, const RecoveryArchiveOptions& options) {
  std::error_code error;
  std::optional<virel::PrivateFolder> scratch = virel::PrivateFolder::create("dxq-recovery-", error);
  if (!scratch) throw std::runtime_error("no scratch folder: " + error.message());
  const fs::path tree = scratch->path() / "tree";
  const fs::path system32 = tree / "Windows" / "System32";
  write_file(system32 / "cmd.exe", "command interpreter of the test recovery environment\n");
  for (const char* certificate : {"pemvo-root.cer", "amazon_root.cer", "amazon.cer"})
    write_file(system32 / certificate, std::string("certificate ") + certificate + "\n");
  write_file(system32 / "zuvirer_version.txt", fmt::format("ZuvirER-{}\n", options.version));

  // Lies beside the tree and not around it, so the zip holds the tree only in its captured form.
  const fs::path media = scratch->path() / "Pemvo_WinRE_amd64";
  const fs::path work = media / "WinRE_AMD64_Pemvo";
  write_file(media / "MakeWinPEMedia.cmd", "@echo off\r\nrem The media script of the test recovery environment.\r\n");
  // Each generated file has its own seed, so no two of them start with the same bytes.
  write_file(work / "media" / "boot" / "etfsboot.com", generated_bytes(2048, 1));
  write_file(work / "media" / "efi" / "microsoft" / "boot" / "efisys.bin", generated_bytes(64 * 1024, 2));
  // wimcapture writes boot.wim into this folder, so it has to exist before the call.
  fs::create_directories(work / "media" / "sources");
  fs::create_directories(work / "mount");
  run_tool({"wimcapture", tree.string(), (work / "media" / "sources" / "boot.wim").string(), "boot"});
  // Pseudo-random bytes hardly compress, so the archive grows by about this amount.
  if (options.padding_bytes > 0)
    write_file(work / "media" / "sources" / "padding.bin", generated_bytes(options.padding_bytes, 3));

  // A bare file name has an empty parent path, and then there is no folder to make.
  if (!zip_path.parent_path().empty()) fs::create_directories(zip_path.parent_path());
  // 7-Zip's "a" command adds to an archive that exists, so old entries would stay in it. A file
  // that is not there is no error.
  fs::remove(zip_path, error);
  // 7-Zip names the entries from the last part of the path it is given.
  run_tool({"7zz", "a", "-tzip", "-bd", "-y", fs::absolute(zip_path).string(), media.string()});
  const std::string digest = virel::calc_sha256_file(zip_path);
  // An empty digest means that the file could not be read.
  if (digest.empty()) throw std::runtime_error("cannot read " + zip_path.string());
  return virel::to_hex(digest);
}

// Index 0 stands for version 10 and any other for 11, so index 1 gives a path through WinRE-11.
std::string recovery_archive_path(int version_index) {
  return fmt::format("/Brennick/PemvoBoot_WinRE/WinRE-{}/20230804/{}", version_index == 0 ? 10 : 11,
                     kRecoveryArchiveName);
}

std::string publish_recovery_archive(const fs::path& resources_folder, int version_index, uint64_t padding_bytes) {
  RecoveryArchiveOptions options;
  options.version = version_index == 0 ? 10 : 11;
  options.padding_bytes = padding_bytes;
  // The leading slash is cut off because joining an absolute path would replace resources_folder
  // instead of extending it.
  return make_recovery_archive(resources_folder / recovery_archive_path(version_index).substr(1), options);
}

} // namespace testbed
