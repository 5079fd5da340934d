// A zip archive as the tool unpacks downloaded ones: extracted below a
// destination, by the plain call or the one with progress (the input's hash
// picks), and then nothing may have been written outside the destination.

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "common/zip_utils.h"
#include "fuzz/targets.h"
#include "fuzz/work_folder.h"

namespace virel::fuzz {
namespace {

void run(std::string_view input) {
  // {archive.zip, box/out}
  const auto& root = work_folder("zip");
  const auto archive = root / "archive.zip";
  const auto box = root / "box";
  const auto destination = box / "out";
  std::filesystem::remove_all(box);
  std::filesystem::create_directories(box);
  std::ofstream(archive, std::ios::binary | std::ios::trunc)
      .write(input.data(), static_cast<std::streamsize>(input.size()));
  if (std::hash<std::string_view>{}(input)&1) {
    (void)ZipUtils::extract(archive, destination);
  } else {
    auto ctx = std::make_shared<ZipDecompressCtx>();
    ctx->buffer_size = 1; // raised to the smallest, so that entries take several chunks
    (void)ZipUtils::extract_with_progress(archive, destination, ctx);
  }
  for (const auto& entry : std::filesystem::directory_iterator(box))
    if (entry.path().filename() != "out")
      throw std::runtime_error("extraction wrote outside its destination: " + entry.path().string());
  for (const auto& entry : std::filesystem::directory_iterator(root))
    if (entry.path().filename() != "box" && entry.path().filename() != "archive.zip")
      throw std::runtime_error("extraction wrote outside its destination: " + entry.path().string());
}

} // namespace

FuzzTarget zip_target() {
  FuzzTarget target;
  target.name = "zip";
  target.test_cases = 1500;
  target.dictionary = {
      std::string("PK\x03\x04", 4),
      std::string("PK\x01\x02", 4),
      std::string("PK\x05\x06", 4),
      std::string("PK\x06\x06", 4),
      std::string("PK\x06\x07", 4),
      std::string("PK\x07\x08", 4),
      "../",
      "..",
      "/",
      "a/../../b",
      "\\..\\",
      std::string("\xff\xff\xff\xff", 4),
      std::string("\x08\x00", 2),
      std::string("\x0e\x00", 2),
      std::string("\x01\x00", 2),
      std::string("\x75\x70", 2),
  };
  target.run = run;
  return target;
}

} // namespace virel::fuzz
