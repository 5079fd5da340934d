// Unpacking archives that Debian's zip and 7-Zip made, archives written
// with hostile names straight through libzip, and the extraction with
// progress and cancellation.

#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <zip.h>

#include "common/tests/log_capture.h"
#include "common/tests/test_files.h"
#include "common/zip_utils.h"
#include "platform/machine.h"

namespace virel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using testing::run_tool;
using testing::seeded_bytes;
using testing::TempFolder;
using testing::write_file;

// Quotes a path for the shell, so blanks and non-ASCII names stay one argument. The path must not
// hold a single quote itself.
std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// The exit code of a shell command with its output discarded, or -1 if it did not exit normally.
// For cmp and diff, 0 means no difference.
int status_of(const std::string& command) {
  const int status = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// An archive of exactly these entries ("name/" a folder), written by libzip
// itself, so that names no archiver would write can be tried.
void write_raw_zip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  int error = 0;
  // ZIP_TRUNCATE drops what an earlier case wrote under the same path; otherwise old entries would
  // stay in the archive.
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(archive, nullptr);
  for (const auto& [name, data] : entries) {
    if (!name.empty() && name.back() == '/') {
      ASSERT_GE(zip_dir_add(archive, name.c_str(), ZIP_FL_ENC_UTF_8), 0) << name;
      continue;
    }
    // The last argument of zip_source_buffer, 1, makes libzip release the buffer with free, so it
    // has to come from malloc. The data is read only at zip_close, which is why the copy must
    // outlive this loop. The extra byte avoids malloc(0) for an empty entry.
    char* copy = static_cast<char*>(std::malloc(data.size() + 1));
    std::memcpy(copy, data.data(), data.size());
    zip_source_t* source = zip_source_buffer(archive, copy, data.size(), 1);
    ASSERT_NE(source, nullptr);
    ASSERT_GE(zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE), 0) << name;
  }
  ASSERT_EQ(zip_close(archive), 0);
}

// Every file and folder below root, relative and sorted, folders with "/".
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> names;
  // The iterator's order is unspecified, hence the sort below. It does not follow links to
  // folders, so nothing outside root gets listed.
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    std::string name = entry.path().lexically_relative(root).generic_string();
    if (entry.is_directory()) name += "/";
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

class ZipExtractionTest : public ::testing::Test {
protected:
  // Files, an empty folder, a nested one and UTF-8 names.
  void make_source() {
    // An empty folder can reach the other side only through a folder entry of its own; the other
    // folders would also appear through their files.
    fs::create_directories(source_ / "empty");
    fs::create_directories(source_ / "sub" / "deeper");
    write_file(source_ / "a.txt", "alpha\n");
    write_file(source_ / "zero", "");
    write_file(source_ / "sub" / "random.bin", seeded_bytes(300'000, 7));
    write_file(source_ / "sub" / "deeper" / "packed.log", seeded_bytes(2'000'000, 8, 4));
    write_file(source_ / "caf\xc3\xa9 na\xc3\xafve.txt", "utf-8\n");
    fs::create_directories(source_ / "\xd0\xbf\xd0\xb0\xd0\xbf\xd0\xba\xd0\xb0");
    write_file(source_ / "\xd0\xbf\xd0\xb0\xd0\xbf\xd0\xba\xd0\xb0" / "f.txt", "cyrillic\n");
  }
  // `unzip -Z1`: the entries an outside tool lists.
  static std::vector<std::string> listed(const fs::path& archive) {
    std::vector<std::string> names;
    const std::string out = run_tool("unzip -Z1 " + quoted(archive));
    size_t start = 0;
    // Cuts the output at each newline: "a\nb/\n" gives "a" and "b/". Anything after the last
    // newline is ignored.
    for (size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
      names.push_back(out.substr(start, end - start));
    }
    return names;
  }

  TempFolder temp_;
  // Initialised from temp_, so it must stay declared after it.
  const fs::path source_ = temp_.path() / "source";
};

TEST_F(ZipExtractionTest, ArchivesOfZipAnd7ZipUnpackToWhatTheyList) {
  make_source();
  // Both tools run inside the source folder and pack ".", so entry names are relative and can be
  // appended to the destination as well as to the source.
  const struct {
    const char* tool;
    std::string command;
  } makers[] = {
      {"zip", "cd " + quoted(source_) + " && zip -q -r " + quoted(temp_ / "zip.zip") + " ."},
      {"7zz", "cd " + quoted(source_) + " && 7zz a -tzip -bd -bso0 " + quoted(temp_ / "7zz.zip") + " ."},
  };
  for (const auto& maker : makers) {
    SCOPED_TRACE(maker.tool);
    run_tool(maker.command);
    const fs::path archive = temp_ / (std::string(maker.tool) + ".zip");
    // None of these three levels exists yet, so the extraction has to create the whole path.
    const fs::path destination = temp_ / ("out-" + std::string(maker.tool)) / "new" / "folders";
    ASSERT_TRUE(ZipUtils::extract(archive, destination));

    // Every listed entry is there, a folder entry as a folder, and nothing
    // else; the contents equal under cmp.
    for (const std::string& name : listed(archive)) {
      const fs::path at = destination / name;
      if (name.back() == '/') {
        EXPECT_TRUE(fs::is_directory(at)) << name;
      } else {
        ASSERT_TRUE(fs::is_regular_file(at)) << name;
        EXPECT_EQ(status_of("cmp " + quoted(at) + " " + quoted(source_ / name)), 0) << name;
      }
    }
    // The loop above finds only missing or wrong entries; comparing the trees also catches
    // anything extra.
    EXPECT_EQ(tree(destination), tree(source_));
  }
}

TEST_F(ZipExtractionTest, NamesThatLeaveTheDestinationAreRefusedAndCreateNothingOutside) {
  const fs::path destination = temp_ / "dest";
  const fs::path outside = temp_ / "outside";
  fs::create_directories(outside);
  // "a/../../x.txt" would land in temp_/x.txt, one level above the destination. "../dest2/x"
  // catches a check that compares plain text, since ".../dest2/x" begins with ".../dest". On Linux
  // a backslash is an ordinary name character, yet it must count as a separator here. "link/x.txt"
  // looks inside by its text and leaves only through the link.
  const struct {
    const char* what;
    std::string name;
    bool with_link;
  } cases[] = {
      {"climbing out", "a/../../x.txt", false},
      {"absolute", (temp_ / "abs.txt").string(), false},
      {"sibling with the destination's name as prefix", "../dest2/x", false},
      {"backslashes climbing out", "a\\..\\..\\y.txt", false},
      {"through a link in the destination", "link/x.txt", true},
      {"a link at the file's name", "link", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts clean, or a first.txt or link left by the previous case would falsify the checks.
    fs::remove_all(destination);
    fs::create_directories(destination);
    if (c.with_link) fs::create_directory_symlink(outside, destination / "link");
    const fs::path archive = temp_ / "hostile.zip";
    // The bad entry sits between two good ones: entries unpack in order, the one before stays on
    // disk, and the refusal ends the run before the one after.
    write_raw_zip(archive, {{"first.txt", "kept"}, {c.name, "escaped"}, {"later.txt", "never"}});
    testing::LogCapture log;
    EXPECT_FALSE(ZipUtils::extract(archive, destination));
    EXPECT_EQ(read_file(destination / "first.txt"), "kept");
    EXPECT_FALSE(fs::exists(destination / "later.txt"));
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_FALSE(fs::exists(temp_ / "x.txt"));
    EXPECT_FALSE(fs::exists(temp_ / "y.txt"));
    EXPECT_FALSE(fs::exists(temp_ / "abs.txt"));
    EXPECT_FALSE(fs::exists(temp_ / "dest2"));
    // The second message belongs to the entry named like the link itself. Its parent folder is the
    // destination, so it is refused only when the file is to be created.
    EXPECT_TRUE(log.count("Incorrect path found for parent path in zip file : ") > 0 ||
                log.count("Failed to create file `link` ...") > 0)
        << log.text();
  }

  // Inside stays allowed: "a/../b.txt" is b.txt, "dir/" a folder and no file.
  fs::remove_all(destination);
  // Dots are resolved before anything is created: "a/../b.txt" must not leave a folder "a", and
  // "./c/./d.txt" is c/d.txt.
  write_raw_zip(temp_ / "inside.zip", {{"a/../b.txt", "b"}, {"dir/", ""}, {"./c/./d.txt", "d"}});
  ASSERT_TRUE(ZipUtils::extract(temp_ / "inside.zip", destination));
  EXPECT_EQ(tree(destination), (std::vector<std::string>{"b.txt", "c/", "c/d.txt", "dir/"}));
}

TEST_F(ZipExtractionTest, CorruptTruncatedOrMissingArchivesGiveFalse) {
  write_file(temp_ / "big.log", seeded_bytes(1'000'000, 3, 4));
  run_tool("cd " + quoted(temp_.path()) + " && zip -q big.zip big.log");
  const std::string good = read_file(temp_ / "big.zip");

  // Bytes inside the compressed data changed: the inflater or the CRC fails.
  std::string corrupt = good;
  // XOR with a nonzero constant changes every one of the 100 bytes. The directory at the end stays
  // whole, so the archive still opens and the failure comes while unpacking the entry.
  for (size_t i = 2000; i < 2100; ++i) corrupt[i] = static_cast<char>(corrupt[i] ^ 0x5a);
  write_file(temp_ / "corrupt.zip", corrupt);
  testing::LogCapture log;
  EXPECT_FALSE(ZipUtils::extract(temp_ / "corrupt.zip", temp_ / "out1"));
  EXPECT_GT(log.count("Failed to uncompress file big.log ..."), 0u) << log.text();

  // A zip's central directory is at its end, so half a file has none and fails on opening.
  write_file(temp_ / "truncated.zip", good.substr(0, good.size() / 2));
  EXPECT_FALSE(ZipUtils::extract(temp_ / "truncated.zip", temp_ / "out2"));
  EXPECT_GT(log.count("Can't open zip archive"), 0u) << log.text();

  EXPECT_FALSE(ZipUtils::extract(temp_ / "missing.zip", temp_ / "out3"));
  EXPECT_GT(log.count("Zip file " + (temp_ / "missing.zip").string() + " does not exists."), 0u);
  write_file(temp_ / "plain", "a file where the destination should be");
  // The archive is good here; the destination cannot be created because its parent is a regular
  // file.
  EXPECT_FALSE(ZipUtils::extract(temp_ / "big.zip", temp_ / "plain" / "below"));
}

// The extraction with progress.
class ZipProgressTest : public ZipExtractionTest {
protected:
  // Has to equal the step in which the extraction reports progress, since the tests count one
  // callback for each chunk of this size.
  static constexpr size_t kChunk = 64 * 1024;
  // small.txt, then large.bin of `chunks` chunks, then last.txt.
  fs::path make_archive(size_t chunks) {
    fs::create_directories(source_);
    write_file(source_ / "1-small.txt", "small\n");
    write_file(source_ / "2-large.bin", seeded_bytes(chunks * kChunk, 11));
    write_file(source_ / "3-last.txt", "last\n");
    const fs::path archive = temp_ / "progress.zip";
    // Naming the files one by one fixes their order, so the entries have indices 0, 1 and 2, which
    // the callbacks compare with.
    run_tool("cd " + quoted(source_) + " && zip -q -X " + quoted(archive) + " 1-small.txt 2-large.bin 3-last.txt");
    return archive;
  }
  std::shared_ptr<ZipDecompressCtx> context(uint64_t buffer = 2 * kChunk) {
    auto ctx = std::make_shared<ZipDecompressCtx>();
    ctx->buffer_size = buffer;
    // The context keeps only a pointer to the fixture's flag, so it must not be used after the
    // test ends.
    ctx->cancel_flag = &cancel_;
    return ctx;
  }
  // Unpacks into out_ on another thread. The lambda refers to the arguments, which stay valid
  // because get() waits for the result before this returns.
  bool extract(const fs::path& archive, const std::shared_ptr<ZipDecompressCtx>& ctx) {
    // Bounded in real time only so that a fault fails rather than hangs.
    auto done = std::async(std::launch::async, [&] { return ZipUtils::extract_with_progress(archive, out_, ctx); });
    EXPECT_EQ(done.wait_for(120s), std::future_status::ready);
    return done.get();
  }

  // Atomic because the flag is shared between the test body and the extraction running on another
  // thread.
  std::atomic<bool> cancel_{false};
  const fs::path out_ = temp_.path() / "out";
};

TEST_F(ZipProgressTest, CancelInsideAnEntryRemovesItsFileAndKeepsTheEarlierOnes) {
  const fs::path archive = make_archive(20);
  // Each case cancels from the callback after the n-th chunk of the large
  // entry; 19 is its second-to-last chunk, whose cancel comes after the
  // reader has read the last one.
  for (const int at_chunk : {1, 7, 19}) {
    SCOPED_TRACE(at_chunk);
    // The files of the previous round must go, or the checks for missing files would see them; the
    // flag is lowered for the same reason.
    fs::remove_all(out_);
    cancel_ = false;
    auto ctx = context();
    int large_chunks = 0;
    ctx->on_progress = [&](const std::shared_ptr<ZipDecompressCtx>& c) {
      // Entry 1 is the large file. The count comes second in the condition, so chunks of the other
      // entries do not advance it.
      if (c->current_entry.load() == 1 && ++large_chunks == at_chunk) cancel_ = true;
    };
    // A cancelled extraction still returns true; false is kept for errors, so a caller has to look
    // at its own flag to tell cancelled from complete.
    EXPECT_TRUE(extract(archive, ctx));
    EXPECT_EQ(read_file(out_ / "1-small.txt"), "small\n");
    EXPECT_FALSE(fs::exists(out_ / "2-large.bin"));
    EXPECT_FALSE(fs::exists(out_ / "3-last.txt"));
  }
}

TEST_F(ZipProgressTest, CancelBetweenEntriesRemovesNothing) {
  const fs::path archive = make_archive(4);
  auto ctx = context();
  int large_chunks = 0;
  ctx->on_progress = [&](const std::shared_ptr<ZipDecompressCtx>& c) {
    // The large entry's last chunk: it is complete when the flag rises.
    if (c->current_entry.load() == 1 && ++large_chunks == 4) cancel_ = true;
  };
  EXPECT_TRUE(extract(archive, ctx));
  // The same late cancel keeps this file because all four chunks are written; only a partly
  // written file is removed.
  EXPECT_EQ(status_of("cmp " + quoted(out_ / "2-large.bin") + " " + quoted(source_ / "2-large.bin")), 0);
  EXPECT_EQ(read_file(out_ / "1-small.txt"), "small\n");
  EXPECT_FALSE(fs::exists(out_ / "3-last.txt"));
}

TEST_F(ZipProgressTest, PercentagesMoveAndTheTotalIsFullWhenTheLastEntryStarts) {
  const fs::path archive = make_archive(6);
  auto ctx = context(1);                        // raised to two chunks
  std::vector<std::pair<int64_t, double>> seen; // (entry, entry percent) at each chunk
  std::vector<std::string> names;
  double total_at_last = 0;
  ctx->on_progress = [&](const std::shared_ptr<ZipDecompressCtx>& c) {
    seen.emplace_back(c->current_entry.load(), c->entry_percent.load());
    // Copied into a string at once, since current_name is a bare pointer that is null again after
    // the run.
    names.emplace_back(c->current_name.load());
    if (c->current_entry.load() == 2) total_at_last = c->total_percent.load();
  };
  ASSERT_TRUE(extract(archive, ctx));
  EXPECT_EQ(ctx->total_entries.load(), 3);
  // The total follows the entry being started, not the bytes written, so it reads 100 while the
  // last of three entries is still unpacking.
  EXPECT_DOUBLE_EQ(total_at_last, 100.0);
  // One callback per 64 KiB chunk: 1 + 6 + 1, the large entry's climbing to 100.
  ASSERT_EQ(seen.size(), 8u);
  // seen[0] is the small file, seen[1] to seen[6] the large one, seen[7] the last. The third chunk
  // gives 100 * 3 / 6 = 50.
  for (int i = 1; i <= 6; ++i) EXPECT_DOUBLE_EQ(seen[i].second, 100.0 * i / 6) << i;
  EXPECT_EQ(names[3], "2-large.bin");
  EXPECT_EQ(ctx->current_name.load(), nullptr);
  EXPECT_EQ(status_of("diff -r " + quoted(out_) + " " + quoted(source_)), 0);

  // Without a callback the fields still move.
  fs::remove_all(out_);
  auto quiet = context();
  ASSERT_TRUE(extract(archive, quiet));
  EXPECT_DOUBLE_EQ(quiet->total_percent.load(), 100.0);
  EXPECT_DOUBLE_EQ(quiet->entry_percent.load(), 100.0);
  // The index stays on the last entry after the run and does not move on to 3.
  EXPECT_EQ(quiet->current_entry.load(), 2);
  EXPECT_EQ(status_of("diff -r " + quoted(out_) + " " + quoted(source_)), 0);
}

TEST_F(ZipProgressTest, ACorruptEntryOrAHostileNameGivesFalseWithTheWriterStopped) {
  // Thirty chunks are 1,966,080 bytes, far more than the 128 KiB buffer, so data is already
  // flowing to the writer when the damage is met.
  const fs::path archive = make_archive(30);
  std::string bytes = read_file(archive);
  // Inside the large entry's data (after the small entry and its header).
  for (size_t i = 400'000; i < 400'100; ++i) bytes[i] = static_cast<char>(bytes[i] ^ 0x33);
  write_file(temp_ / "corrupt.zip", bytes);
  testing::LogCapture log;
  EXPECT_FALSE(extract(temp_ / "corrupt.zip", context()));
  EXPECT_GT(log.count("Failed to uncompress file 2-large.bin ..."), 0u) << log.text();
  EXPECT_FALSE(fs::exists(out_ / "3-last.txt"));

  fs::remove_all(out_);
  fs::create_directories(temp_ / "outside");
  // The good entry comes first, so the refusal of the second happens after a file has been
  // written, and that file stays.
  write_raw_zip(temp_ / "hostile.zip", {{"ok.txt", "ok"}, {"../outside/x", "escaped"}});
  EXPECT_FALSE(extract(temp_ / "hostile.zip", context()));
  EXPECT_EQ(read_file(out_ / "ok.txt"), "ok");
  EXPECT_TRUE(fs::is_empty(temp_ / "outside"));
}

// A machine whose volumes have `free` bytes free, for the destination's
// free-space question.
class TightMachine : public platform::Machine {
public:
  explicit TightMachine(uint64_t free) : free_(free) {}
  int32_t open_registry_key(platform::RegistryRoot, std::string_view, uint32_t) const override { return 2; }
  int32_t read_registry_value(platform::RegistryRoot, std::string_view, uint32_t, std::string_view,
                              platform::RegistryValue&) const override {
    return 2;
  }
  int32_t list_volumes(std::vector<platform::VolumeInfo>&) const override { return 0; }
  int32_t get_disk_free_space(const std::string&, platform::DiskFreeSpace& space) const override {
    // Both free figures are the same, so it does not matter which one the extraction asks for, and
    // the total is far larger, so mistaking it for free space would show.
    space.free_to_caller = free_;
    space.total = 1ull << 40;
    space.total_free = free_;
    return 0;
  }

private:
  uint64_t free_;
};

// Both extractions, the plain one and the one with progress, meet each
// hostile archive the same way.
class ZipLimitsTest : public ZipProgressTest {
protected:
  // The machine is set for the whole process. Resetting it in the destructor also covers a test
  // that an ASSERT ended early.
  ~ZipLimitsTest() override { platform::set_machine(nullptr); }

  bool unpack(bool with_progress, const fs::path& archive) {
    return with_progress ? extract(archive, context()) : ZipUtils::extract(archive, out_);
  }

  // One file of `size` zero bytes, packed by Debian's zip: about a
  // thousandth of its size.
  fs::path zeros_archive(uint64_t size) {
    fs::create_directories(source_);
    write_file(source_ / "zeros.bin", std::string(size, '\0'));
    const fs::path archive = temp_ / "zeros.zip";
    // zip updates an archive that already exists, so an old one is removed first.
    fs::remove(archive);
    run_tool("cd " + quoted(source_) + " && zip -q -X " + quoted(archive) + " zeros.bin");
    return archive;
  }

  // The archive with the unpacked size of its one entry set to `size` in the
  // local header, the central directory or both.
  fs::path with_declared_size(const fs::path& archive, uint32_t size, bool local, bool central) {
    std::string bytes = read_file(archive);
    auto store = [&](size_t at) {
      // Zip stores numbers with the low byte first: 1000 is 0x3E8 and is written as E8 03 00 00.
      for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((size >> (8 * i)) & 0xff);
    };
    EXPECT_EQ(bytes.compare(0, 4, "PK\x03\x04"), 0);
    // The unpacked size lies 22 bytes into a local header and 24 bytes into a central one. The
    // compressed size and CRC stay as they were, so only the declared size is false.
    if (local) store(22);
    // Searching from the end finds the directory record, and with one entry there is just one.
    const size_t directory = bytes.rfind("PK\x01\x02");
    EXPECT_NE(directory, std::string::npos);
    if (central) store(directory + 24);
    const fs::path edited = temp_ / "edited.zip";
    write_file(edited, bytes);
    return edited;
  }
};

TEST_F(ZipLimitsTest, AnArchiveLargerThanTheFreeSpaceUnpacksNothing) {
  const fs::path archive = zeros_archive(8 * 1024 * 1024);
  // The packed file is under 64 KiB and would fit easily, so a refusal can come only from the
  // unpacked size.
  ASSERT_LT(fs::file_size(archive), 64u * 1024);
  for (const bool with_progress : {false, true}) {
    SCOPED_TRACE(with_progress ? "with progress" : "plain");
    fs::remove_all(out_);
    testing::LogCapture log;
    platform::set_machine(std::make_shared<TightMachine>(4u * 1024 * 1024));
    EXPECT_FALSE(unpack(with_progress, archive));
    EXPECT_EQ(log.count("Destination does not have enough free space to accommodate the file"), 1u) << log.text();
    // is_empty throws on a missing path, so this also shows that the destination folder exists
    // although no file was started.
    EXPECT_TRUE(fs::is_empty(out_));

    // Exactly as much free space as the file needs is enough; no reserve is asked for.
    platform::set_machine(std::make_shared<TightMachine>(8u * 1024 * 1024));
    EXPECT_TRUE(unpack(with_progress, archive));
    EXPECT_EQ(fs::file_size(out_ / "zeros.bin"), 8u * 1024 * 1024);
  }
}

TEST_F(ZipLimitsTest, AnArchiveThatLiesAboutItsSizesIsRefused) {
  const fs::path archive = zeros_archive(1024 * 1024);
  // If only one header is changed, the two disagree and opening the archive fails. If both say
  // 1000, opening succeeds, and the lie shows only when the 1 MiB of data passes the declared
  // size.
  const struct {
    const char* what;
    bool local;
    bool central;
    const char* logged;
  } cases[] = {
      {"the central directory alone", false, true, "Can't open zip archive"},
      {"the local header alone", true, false, "Can't open zip archive"},
      {"both, alike", true, true, "unpacks to more than the 1000 bytes it declares"},
  };
  for (const auto& c : cases) {
    for (const bool with_progress : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (with_progress ? ", with progress" : ", plain"));
      fs::remove_all(out_);
      testing::LogCapture log;
      EXPECT_FALSE(unpack(with_progress, with_declared_size(archive, 1000, c.local, c.central)));
      EXPECT_NE(log.count(c.logged), 0u) << log.text();
      // A partial file may or may not remain after the refusal, but it never holds more than the
      // declared 1000 bytes.
      if (fs::exists(out_ / "zeros.bin")) {
        EXPECT_LE(fs::file_size(out_ / "zeros.bin"), 1000u);
      }
    }
  }
}

} // namespace
} // namespace virel
