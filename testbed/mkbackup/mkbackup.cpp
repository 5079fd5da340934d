// mkbackup: writes a backup of a source image into a folder store, and the
// manifest that storecat and the tests read; or, with --kind bld, a
// block-level backup over several revisions into a share folder and the
// object store's data folder, with the restore plan in its manifest.
//
//   mkbackup --source IMG --store DIR [options]
//   mkbackup --source IMG (--share DIR | --s3-data DIR) [options]
//   mkbackup --kind bld --source IMG (--share DIR | --s3-data DIR) [options]
//   mkbackup --make-image IMG --size BYTES [--seed N]

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include <sstream>
#include <vector>

#include "testbed/backup/backup_writer.h"
#include "testbed/backup/bld_backup_writer.h"
#include "testbed/backup/bld_vhdx_image.h"
#include "testbed/backup/virel_backup_places.h"

namespace {

// Printed on standard output for --help, and on standard error with exit code 2 when a mode lacks
// its source or its destination. The defaults named here for --revisions, --change-share and the
// two bld lists are set separately at the top of main, so a change to one needs the same change in
// the other.
const char* kUsage =
    "usage: mkbackup --source IMG --store DIR [options]\n"
    "       mkbackup --source IMG (--share DIR | --s3-data DIR) [options]\n"
    "       mkbackup --kind bld --source IMG (--share DIR | --s3-data DIR) [bld options]\n"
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
    "  --manifest FILE       where to write the manifest (default DIR/manifest.json)\n"
    "  --share DIR, --s3-data DIR: the store goes into DIR/NODE-PATH on the share and/or\n"
    "                        under --prefix in --bucket of the object store's data folder, and\n"
    "                        the job's restore plan (restore_plan_base64) is printed and kept in\n"
    "                        the manifest; --file-name GUID names the volume, --region R,\n"
    "                        --node-path P (default node1), --namespace ID (default namespace-1);\n"
    "                        --add-to-plan TEXT adds the volume to that plan of the same job\n"
    "                        (same --key, bucket and region), so that one plan holds a disk's volumes\n"
    "bld options (--block-size, --key, --seed, --expected and --manifest as above):\n"
    "  --revisions N         revisions (default 4); the first stores every block\n"
    "  --encryption LIST     per revision, cycled: 0 none, 1 AES-256-CBC, 2 CTR, 3 GCM (default 0,1,2,3)\n"
    "  --compression LIST    per revision, cycled: 0 none, 1 zlib, 3 gzip, 5 zstd (default 0,1,3,5)\n"
    "  --change-share F      share of blocks a later revision changes (default 0.25)\n"
    "  --sizes LIST          image size per revision, cycled; 0 keeps the previous one\n"
    "  --share DIR           the share root the revision objects go to\n"
    "  --s3-data DIR         the object store's data folder they go to\n"
    "  --bucket NAME         (default dxq-bld-backups)   --region R (default us-east-1)\n"
    "  --prefix P            object path prefix (default dxqtest/division-1/1001/2002)\n"
    "  --file-name NAME      the plan entry's name (default volume-1.img)\n"
    "  --no-revision-region  revisions without bucket_region\n"
    "  --no-block-hashes --no-image-hash --no-crc32   leave those check values out\n"
    "  --vhdx                the image is the VHDX of the source volume: a GPT disk with the volume\n"
    "                        as its basic data partition, every block stored, with the data\n"
    "                        partition item; later revisions change volume blocks only\n"
    "  (the bld manifest's default place is SHARE, else S3-DATA, /manifest-bld.json)\n";

std::vector<uint64_t> number_list(const std::string& text);

// A file name of this run's own under $TMPDIR, removed with what it holds.
class TempFile {
public:
  // mkstemp creates the file as well as choosing its name, so no other process can take the name
  // between here and the first write. It replaces the six X characters in place, which is why it
  // gets the string's own buffer.
  TempFile() {
    const char* tmp = std::getenv("TMPDIR");
    // An unset TMPDIR and one set to empty text both fall back to /tmp.
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/mkbackup-XXXXXX";
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) throw std::runtime_error("cannot make a temporary file");
    ::close(fd);
    // Only the name is kept; the descriptor is closed because the image writer opens the file by
    // its path.
    path_ = pattern;
  }
  // Uses the overload with an error code, so that cleaning up while another exception is on its
  // way cannot throw a second one. A file that is already gone is no error either.
  ~TempFile() {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  // Two copies would hold the same path, and the first to be destroyed would remove the file under
  // the other.
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::filesystem::path& path() const { return path_; }

private:
  std::filesystem::path path_;
};

// Accepts a text only if the conversion used all of it: "12k" stops after 2 of 3 characters and is
// refused, where stoull alone would return 12. Text without leading digits and values beyond 64
// bits make stoull throw by itself; main reports both like other bad options.
uint64_t number(const std::string& text) {
  size_t used = 0;
  uint64_t v = std::stoull(text, &used, 10);
  if (used != text.size()) throw std::invalid_argument("not a number: " + text);
  return v;
}

// Splits at commas, so "0,1,3,5" gives four numbers. An empty item in the middle, as in "0,,1", is
// refused by number(), while a single comma at the end adds no item.
std::vector<uint64_t> number_list(const std::string& text) {
  std::vector<uint64_t> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) out.push_back(number(item));
  // Main picks entries with r % list.size(), so a list must have at least one entry or that would
  // divide by zero.
  if (out.empty()) throw std::invalid_argument("empty list");
  return out;
}

} // namespace

// Reads all options first, then runs one of three modes, tested in this order: --make-image,
// --kind bld, and the default virel backup. Returns 0 on success, 2 with the usage text when a
// required place is missing, and 1 for anything thrown.
int main(int argc, char** argv) {
  try {
    std::string source, store, expected, manifest, make_image;
    uint64_t image_size = 0;
    bool have_size = false;
    testbed::BackupOptions options;
    // Both option sets are filled by one parser. The block size, seed and key land in options and
    // are copied to bld later; the share, bucket, region, prefix and file name land in bld and are
    // copied to places for a virel backup.
    testbed::BldBackupOptions bld;
    std::string kind = "virel";
    uint64_t revisions = 4;
    // The lists are cycled over the revisions, so they may be shorter or longer than the number of
    // revisions. The single 0 in sizes leaves the image size unchanged throughout.
    std::vector<uint64_t> encryptions{0, 1, 2, 3}, compressions{0, 1, 3, 5}, sizes{0};
    double change_share = 0.25;
    bool have_block_size = false;
    bool vhdx = false;
    // Kept as text until the loop is over, because its meaning depends on --kind, which may come
    // later on the command line.
    std::string compression;
    testbed::VirelPlaces places;
    // These record that an option was given, so that places keeps its own initial values otherwise
    // instead of taking over those of bld.
    bool have_bucket = false, have_region = false, have_prefix = false, have_file_name = false;
    for (int i = 1; i < argc; ++i) {
      std::string arg = argv[i];
      // Takes the argument after the option and moves i past it, so that the loop does not read
      // the value as an option. It must therefore be called once per option.
      auto value = [&]() -> std::string {
        if (i + 1 >= argc) throw std::invalid_argument("missing value after " + arg);
        return argv[++i];
      };
      if (arg == "--source")
        source = value();
      else if (arg == "--store")
        store = value();
      else if (arg == "--expected")
        expected = value();
      else if (arg == "--manifest")
        manifest = value();
      else if (arg == "--make-image")
        make_image = value();
      else if (arg == "--size")
        image_size = number(value()), have_size = true;
      else if (arg == "--block-size")
        options.block_size = static_cast<uint32_t>(number(value())), have_block_size = true;
      else if (arg == "--kind")
        kind = value();
      else if (arg == "--revisions")
        revisions = number(value());
      else if (arg == "--encryption")
        encryptions = number_list(value());
      else if (arg == "--change-share")
        change_share = std::stod(value());
      else if (arg == "--sizes")
        sizes = number_list(value());
      else if (arg == "--share")
        bld.share_root = value();
      else if (arg == "--s3-data")
        bld.s3_data = value();
      else if (arg == "--bucket")
        bld.bucket = value(), have_bucket = true;
      else if (arg == "--region")
        bld.region = value(), have_region = true;
      else if (arg == "--prefix")
        bld.object_prefix = value(), have_prefix = true;
      else if (arg == "--file-name")
        bld.file_name = value(), have_file_name = true;
      else if (arg == "--node-path")
        places.node_nas_path = value();
      else if (arg == "--namespace")
        places.namespace_id = value();
      else if (arg == "--add-to-plan")
        places.base_plan_text = value();
      else if (arg == "--no-revision-region")
        bld.revision_region = false;
      else if (arg == "--no-block-hashes")
        bld.block_hashes = false;
      else if (arg == "--no-image-hash")
        bld.image_hash = false;
      else if (arg == "--no-crc32")
        bld.image_crc32 = false;
      else if (arg == "--vhdx")
        vhdx = true;
      else if (arg == "--meta-version")
        options.meta_version = static_cast<int>(number(value()));
      else if (arg == "--encrypt")
        options.encrypt = true;
      else if (arg == "--key") {
        options.key = testbed::from_hex(value());
        // AES-256 needs a key of 32 bytes, which is 64 hexadecimal digits.
        if (options.key.size() != 32) throw std::invalid_argument("--key takes 64 hexadecimal digits");
        // This flag matters to a virel backup only; a bld backup copies the key and takes its
        // encryption from the list, revision by revision.
        options.encrypt = true;
      } else if (arg == "--compression") {
        compression = value();
      } else if (arg == "--zstd-level")
        options.zstd_level = static_cast<int>(number(value()));
      else if (arg == "--repeat-share")
        options.repeat_share = std::stod(value());
      else if (arg == "--patch-share")
        options.patch_share = std::stod(value());
      else if (arg == "--patch-size")
        options.patch_size = static_cast<uint32_t>(number(value()));
      else if (arg == "--index-version")
        options.index_version = static_cast<int>(number(value()));
      else if (arg == "--seed")
        options.seed = number(value());
      else if (arg == "--file-id")
        options.file_id = value();
      else if (arg == "--help" || arg == "-h") {
        // Ends the run at once: options before --help have been checked by now, those after it are
        // not looked at.
        std::cout << kUsage;
        return 0;
      } else {
        throw std::invalid_argument("unknown option " + arg);
      }
    }

    // The same option is a list of numbers for bld and one word for virel. Without it,
    // compressions and options.compression keep their defaults.
    if (!compression.empty() && kind == "bld") {
      compressions = number_list(compression);
    } else if (!compression.empty()) {
      if (compression == "zstd")
        options.compression = testbed::BlockCompression::zstd;
      else if (compression == "raw")
        options.compression = testbed::BlockCompression::raw;
      else if (compression == "mixed")
        options.compression = testbed::BlockCompression::mixed;
      else
        throw std::invalid_argument("--compression takes zstd, raw or mixed");
    }

    // Comes before the test of --kind, so making an image needs neither a source nor a store.
    if (!make_image.empty()) {
      // Tests the flag and not the value, so that an explicit --size 0 is passed on.
      if (!have_size) throw std::invalid_argument("--make-image needs --size");
      testbed::make_image(make_image, image_size, options.seed);
      return 0;
    }
    if (kind == "bld") {
      // One of the two destinations is enough, and both may be given. Zero revisions would leave
      // nothing to write.
      if (source.empty() || (bld.share_root.empty() && bld.s3_data.empty()) || revisions == 0) {
        std::cerr << kUsage;
        return 2;
      }
      // Copied only when given, so that bld otherwise keeps its own default block size. This has
      // to happen before the VHDX is written, which uses bld.block_size and bld.seed.
      if (have_block_size) bld.block_size = options.block_size;
      bld.seed = options.seed;
      bld.key = options.key;
      // Each list is cycled on its own. With the default lists and --revisions 6, revision 4
      // starts over with encryption 0 and compression 0, and revision 5 gets encryption 1 and
      // compression 1.
      for (uint64_t r = 0; r < revisions; ++r) {
        testbed::BldRevisionOptions revision;
        revision.encryption = static_cast<int>(encryptions[r % encryptions.size()]);
        revision.compression = static_cast<int>(compressions[r % compressions.size()]);
        revision.change_share = change_share;
        revision.size = sizes[r % sizes.size()];
        bld.revisions.push_back(revision);
      }
      std::filesystem::path image = source;
      std::optional<testbed::BldVhdxImage> vhdx_image;
      // Declared outside the if, because write_bld_backup reads the VHDX after that block has
      // ended. The file is removed when this branch is left, by return or by exception.
      const TempFile vhdx_file;
      if (vhdx) {
        // A size of 0 means no change and passes; any other entry is refused, so "0,1048576" fails
        // at its second item.
        for (uint64_t size : sizes) {
          if (size != 0) throw std::invalid_argument("--vhdx keeps the volume's size: no --sizes");
        }
        // From here on the backup's image is the VHDX, and the source volume is only the content
        // of its data partition.
        vhdx_image = testbed::write_bld_vhdx(source, vhdx_file.path(), bld.block_size, {}, bld.seed);
        image = vhdx_file.path();
        // Limits the changes of later revisions to the byte range that the volume takes up inside
        // the VHDX, so the disk structures around it stay as the first revision stored them.
        bld.changeable = testbed::BldChangeableBlocks::of_bytes(
            vhdx_image->volume_offset, vhdx_image->volume_offset + vhdx_image->volume_size, bld.block_size);
      }
      testbed::BldBackupResult result = testbed::write_bld_backup(image, bld, expected);
      // write_bld_backup gets just an image path and does not know where the volume lies in it, so
      // the place is added here, before the manifest is written from the result.
      if (vhdx_image) {
        result.vhdx = true;
        result.vhdx_volume_offset = vhdx_image->volume_offset;
        result.vhdx_volume_size = vhdx_image->volume_size;
        result.vhdx_block_size = vhdx_image->block_size;
      }
      // The share wins when both destinations are given.
      if (manifest.empty())
        manifest = ((bld.share_root.empty() ? bld.s3_data : bld.share_root) / "manifest-bld.json").string();
      testbed::write_bld_manifest(manifest, result);
      std::cout << "file " << result.file_name << ": " << result.size << " bytes, " << result.block_indexes.size()
                << " blocks in " << result.revisions.size() << " revisions\n";
      return 0;
    }
    // The bld branch has returned by now, so any other word than virel is a mistake.
    if (kind != "virel") throw std::invalid_argument("--kind takes virel or bld");
    // True when the backup goes to a share or an object store, and so needs a restore plan;
    // --store is then optional.
    const bool placed = !bld.share_root.empty() || !bld.s3_data.empty();
    if (source.empty() || (store.empty() && !placed)) {
      std::cerr << kUsage;
      return 2;
    }
    // The parser put these into bld, whose options share the same spelling. Note that --prefix
    // fills node_s3_prefix here, but object_prefix for a bld backup.
    places.share_root = bld.share_root;
    places.s3_data = bld.s3_data;
    if (have_bucket) places.bucket = bld.bucket;
    if (have_region) places.region = bld.region;
    if (have_prefix) places.node_s3_prefix = bld.object_prefix;
    if (have_file_name) places.file_name = bld.file_name;
    // Only for the object store: a staging folder store of our own.
    std::filesystem::path staging;
    if (placed && store.empty() && places.share_root.empty()) {
      // The process id keeps the staging folders of runs at the same time apart.
      staging = std::filesystem::temp_directory_path() / ("mkbackup-" + std::to_string(::getpid()));
      std::filesystem::create_directories(staging);
    }
    // With --share and no --store this is an empty path, and the folder comes from
    // virel_store_folder.
    const std::filesystem::path given = store.empty() ? staging : std::filesystem::path(store);
    const std::filesystem::path folder = placed ? testbed::virel_store_folder(places, given) : given;
    std::filesystem::create_directories(folder);
    testbed::BackupResult result = testbed::write_backup(source, folder, options, expected);
    testbed::Manifest written = testbed::manifest_of(result);
    // Placing needs the finished store and its result, and the manifest needs the plan text, so
    // this stands between write_backup and write_manifest.
    if (placed) written.restore_plan_base64 = testbed::place_virel_backup(folder, result, places).plan_text;
    // Only after placing, which still works from this folder. A folder named by --store is never
    // removed.
    if (!staging.empty()) std::filesystem::remove_all(staging);
    if (manifest.empty()) {
      // The staging folder is gone at this point, so its manifest goes to the top of the object
      // store's data folder. For example, --s3-data D alone gives D/manifest.json, while --store S
      // alone gives S/manifest.json.
      const std::filesystem::path beside = staging.empty() ? folder : places.s3_data;
      manifest = (beside / "manifest.json").string();
    }
    testbed::write_manifest(manifest, written);
    // A line of its own with a fixed first word, so that a script can pick the plan out of the
    // output.
    if (placed) std::cout << "restore_plan_base64 " << written.restore_plan_base64 << "\n";
    std::cout << "file " << result.file_id << ": " << result.size << " bytes, " << result.blocks << " blocks ("
              << result.distinct_blocks << " distinct, " << result.repeated_positions << " repeated), "
              << result.patch_count << " patches in " << result.patched_blocks << " blocks\n";
    return 0;
  } catch (const std::exception& e) {
    // Bad option values arrive here too, so they end with 1 and a message, not with the usage
    // text.
    std::cerr << "mkbackup: " << e.what() << "\n";
    return 1;
  }
}
