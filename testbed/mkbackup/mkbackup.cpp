// mkbackup: writes a backup of a source image into a folder store, and the
// manifest that storecat and the tests read.
//
//   mkbackup --source IMG --store DIR [options]
//   mkbackup --make-image IMG --size BYTES [--seed N]

#include <cstdlib>
#include <iostream>
#include <string>

#include "testbed/backup/backup_writer.h"

namespace {

const char* kUsage =
    "usage: mkbackup --source IMG --store DIR [options]\n"
    "       mkbackup --make-image IMG --size BYTES [--seed N]\n"
    "options:\n"
    "  --block-size N        block size in bytes (default 1048576)\n"
    "  --meta-version V      file metadata version 1-5 (default 5)\n"
    "  --encrypt             AES-256-CTR; the key is random unless --key is given\n"
    "  --key HEX             64 hexadecimal digits (implies --encrypt)\n"
    "  --compression C       zstd, raw or mixed block payloads (default zstd)\n"
    "  --zstd-level N        zstd level of block payloads (default 3)\n"
    "  --repeat-share F      share of full blocks that repeat an earlier block (0-1)\n"
    "  --patch-share F       share of blocks with overlay patches (0-1, version 5)\n"
    "  --patch-size N        data bytes of a full patch record (default 512)\n"
    "  --index-version V     overlay index version 1-3 (default 1)\n"
    "  --seed N              seed of every random choice (default 1)\n"
    "  --file-id UUID        the backed-up file's id (default from the seed)\n"
    "  --expected FILE       write the expected restored image there\n"
    "  --manifest FILE       where to write the manifest (default DIR/manifest.json)\n";

uint64_t number(const std::string& text) {
  size_t used = 0;
  uint64_t v = std::stoull(text, &used, 10);
  if (used != text.size()) throw std::invalid_argument("not a number: " + text);
  return v;
}

} // namespace

int main(int argc, char** argv) {
  try {
    std::string source, store, expected, manifest, make_image;
    uint64_t image_size = 0;
    bool have_size = false;
    testbed::BackupOptions options;
    for (int i = 1; i < argc; ++i) {
      std::string arg = argv[i];
      auto value = [&]() -> std::string {
        if (i + 1 >= argc) throw std::invalid_argument("missing value after " + arg);
        return argv[++i];
      };
      if (arg == "--source") source = value();
      else if (arg == "--store") store = value();
      else if (arg == "--expected") expected = value();
      else if (arg == "--manifest") manifest = value();
      else if (arg == "--make-image") make_image = value();
      else if (arg == "--size") image_size = number(value()), have_size = true;
      else if (arg == "--block-size") options.block_size = static_cast<uint32_t>(number(value()));
      else if (arg == "--meta-version") options.meta_version = static_cast<int>(number(value()));
      else if (arg == "--encrypt") options.encrypt = true;
      else if (arg == "--key") {
        options.key = testbed::from_hex(value());
        if (options.key.size() != 32) throw std::invalid_argument("--key takes 64 hexadecimal digits");
        options.encrypt = true;
      } else if (arg == "--compression") {
        std::string c = value();
        if (c == "zstd") options.compression = testbed::BlockCompression::zstd;
        else if (c == "raw") options.compression = testbed::BlockCompression::raw;
        else if (c == "mixed") options.compression = testbed::BlockCompression::mixed;
        else throw std::invalid_argument("--compression takes zstd, raw or mixed");
      } else if (arg == "--zstd-level") options.zstd_level = static_cast<int>(number(value()));
      else if (arg == "--repeat-share") options.repeat_share = std::stod(value());
      else if (arg == "--patch-share") options.patch_share = std::stod(value());
      else if (arg == "--patch-size") options.patch_size = static_cast<uint32_t>(number(value()));
      else if (arg == "--index-version") options.index_version = static_cast<int>(number(value()));
      else if (arg == "--seed") options.seed = number(value());
      else if (arg == "--file-id") options.file_id = value();
      else if (arg == "--help" || arg == "-h") {
        std::cout << kUsage;
        return 0;
      } else {
        throw std::invalid_argument("unknown option " + arg);
      }
    }

    if (!make_image.empty()) {
      if (!have_size) throw std::invalid_argument("--make-image needs --size");
      testbed::make_image(make_image, image_size, options.seed);
      return 0;
    }
    if (source.empty() || store.empty()) {
      std::cerr << kUsage;
      return 2;
    }
    testbed::BackupResult result = testbed::write_backup(source, store, options, expected);
    if (manifest.empty()) manifest = (std::filesystem::path(store) / "manifest.json").string();
    testbed::write_manifest(manifest, testbed::manifest_of(result));
    std::cout << "file " << result.file_id << ": " << result.size << " bytes, " << result.blocks << " blocks ("
              << result.distinct_blocks << " distinct, " << result.repeated_positions << " repeated), "
              << result.patch_count << " patches in " << result.patched_blocks << " blocks\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "mkbackup: " << e.what() << "\n";
    return 1;
  }
}
