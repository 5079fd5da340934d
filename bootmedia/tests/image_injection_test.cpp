// Injection into a boot image made by wimcapture, read back with wimverify,
// wimdir and wimextract.

#include "bootmedia/image_injection.h"

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "bootmedia/tests/media_fixture.h"
#include "bootmedia/winpeshl.h"
#include "platform/image_servicing.h"

namespace bootmedia {
namespace {

namespace fs = std::filesystem;
using testing::MediaFolderTest;
using testing::quoted;
using testing::read_file;
using testing::resource_text;
using testing::run;
using testing::write_file;

class ImageInjectionTest : public MediaFolderTest {
protected:
  ImageInjectionRequest request(bool continue_on_error = false) {
    ImageInjectionRequest r;
    r.work_folder = work().string();
    r.image_file = image().string();
    r.mount_folder = mount().string();
    r.continue_on_error = continue_on_error;
    write_winpeshl_ini(r, {}, program().string());
    return r;
  }
  ImageRestoreLib::ImageRestoreError inject(const ImageInjectionRequest& r) {
    MediaReporter reporter([this](const std::string& line) { lines_.push_back(line); }, {});
    return inject_drivers_into_image(r, reporter);
  }
  fs::path driver(const std::string& name, bool with_version = true) {
    fs::path inf = temp_ / "drivers" / name / (name + ".inf");
    write_file(inf, with_version ? "[Version]\nClass=Net\n" : "[Strings]\nName=x\n");
    write_file(inf.parent_path() / (name + ".sys"), "driver " + name);
    return inf;
  }

  std::vector<std::string> lines_;
};

TEST_F(ImageInjectionTest, TheProgramItsStartUpListAndTheFipsFilesLandInAVerifiedImage) {
  auto result = inject(request());
  ASSERT_EQ(result.code, 0) << result.message;
  EXPECT_TRUE(lines_.empty());

  int status = -1;
  std::string verify = run("wimverify " + quoted(image()), &status);
  EXPECT_EQ(status, 0) << verify;
  std::string listing = wimdir();
  for (const char* name : {"dxq", "fips.so", "openssl", "Winpeshl.ini", "cmd.exe"})
    EXPECT_NE(listing.find(std::string("/Windows/System32/") + name + "\n"), std::string::npos) << name << listing;
  EXPECT_EQ(extract("/Windows/System32/Winpeshl.ini"),
            "[LaunchApps]\nnet start wlansvc\nwpeutil WaitForNetwork\nwpeutil InitializeNetwork\n"
            "net start w32time\ncertutil -addstore root .\\pemvo-root.cer\n"
            "certutil -addstore root .\\amazon_root.cer\ncertutil -addstore root .\\amazon.cer\ndxq\ncmd.exe\n");
  // The FIPS files equal the built-in copies, byte for byte.
  run("wimextract " + quoted(image()) +
      " 1 /Windows/System32/fips.so /Windows/System32/openssl --dest-dir=" + quoted(temp_ / "out") + " --no-acls");
  EXPECT_EQ(read_file(temp_ / "out" / "fips.so"), resource_text(resources::kFipsModule));
  EXPECT_EQ(read_file(temp_ / "out" / "openssl"), resource_text(resources::kOpensslProgram));
  EXPECT_TRUE(fs::is_empty(mount()));
}

TEST_F(ImageInjectionTest, ARefusedDriverIsSkippedWithAStatusLineOnlyUnderContinueOnError) {
  auto r = request(true);
  r.driver_files = {driver("net").string(), driver("broken", false).string(), driver("disk").string()};
  auto result = inject(r);
  ASSERT_EQ(result.code, 0) << result.message;
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0],
            "Errors while injecting drivers: " +
                ImageRestoreLib::ImageRestoreError(platform::kServicingSectionNotFound, "").system_message_utf8);
  std::string listing = wimdir();
  EXPECT_NE(listing.find("/DriverStore/FileRepository/net.inf/net.sys"), std::string::npos) << listing;
  EXPECT_NE(listing.find("/DriverStore/FileRepository/disk.inf/disk.sys"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("broken"), std::string::npos) << listing;

  // Without continue-on-error the refusal fails the job and nothing reaches
  // the image.
  std::string before = image_digest();
  lines_.clear();
  auto strict = request(false);
  strict.driver_files = {driver("broken", false).string(), driver("other").string()};
  result = inject(strict);
  EXPECT_EQ(static_cast<uint32_t>(result.code), 0x800F0101u);
  EXPECT_EQ(result.message, "failed to add driver");
  EXPECT_EQ(image_digest(), before);
  EXPECT_TRUE(fs::is_empty(mount()));
}

TEST_F(ImageInjectionTest, ARefusedDriverLeavesTheImageAsItWasWhereverItStandsInTheList) {
  const std::vector<std::vector<std::string>> orders = {
      {"broken", "net", "disk"}, {"net", "broken", "disk"}, {"net", "disk", "broken"}};
  for (const auto& order : orders) {
    SCOPED_TRACE(order[0] + "," + order[1] + "," + order[2]);
    const std::string before = image_digest();
    auto r = request(false);
    for (const auto& name : order) r.driver_files.push_back(driver(name, name != "broken").string());
    auto result = inject(r);
    EXPECT_EQ(static_cast<uint32_t>(result.code), 0x800F0101u);
    EXPECT_EQ(result.message, "failed to add driver");
    EXPECT_EQ(image_digest(), before);
    EXPECT_EQ(wimdir().find("DriverStore"), std::string::npos);
    EXPECT_TRUE(fs::is_empty(mount()));
  }
}

// The final commit's failure cannot undo the commits after each driver (as
// with the servicing library), so that case has no drivers.
TEST_F(ImageInjectionTest, AFailedCopyOrCommitFailsAndLeavesTheImageAsItWas) {
  struct Case {
    const char* name;
    const char* faults;
    bool remove_fips;
    bool with_driver;
    const char* message;
  } cases[] = {
      {"missing FIPS module", "[]", true, true, "failed to copy files"},
      {"final commit", R"([{"interface": "dism", "operation": "unmount", "call": 1, "error": -2147024864}])", false,
       false, "failed to commit image"},
      {"driver commit", R"([{"interface": "dism", "operation": "commit", "error": -2147467259}])", false, true,
       "failed to commit driver"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = image_digest();
    set_faults(c.faults);
    if (c.remove_fips) fs::rename(program_folder() / "fips.so", temp_ / "fips.so.aside");
    auto r = request();
    if (c.with_driver) r.driver_files = {driver("net").string()};
    auto result = inject(r);
    EXPECT_NE(result.code, 0);
    EXPECT_EQ(result.message, c.message);
    EXPECT_EQ(image_digest(), before);
    EXPECT_TRUE(fs::is_empty(mount()));
    if (c.remove_fips) fs::rename(temp_ / "fips.so.aside", program_folder() / "fips.so");
    // Nothing stays mounted: the next job mounts at once.
    set_faults("[]");
    platform::HResult error = 0;
    auto dism = platform::initialize_image_servicing("", error);
    ASSERT_EQ(dism->mount_image(image().string(), mount().string(), 1, 0), 0);
    ASSERT_EQ(dism->unmount_image(mount().string(), platform::kUnmountDiscard), 0);
  }
}

TEST_F(ImageInjectionTest, AStaleMountIsClearedAndAMissingImageNamesItsError) {
  platform::HResult error = 0;
  auto dism = platform::initialize_image_servicing("", error);
  ASSERT_EQ(dism->mount_image(image().string(), mount().string(), 1, 0), 0);
  write_file(mount() / "Windows" / "leftover", "from the interrupted run");
  auto result = inject(request());
  ASSERT_EQ(result.code, 0) << result.message;
  std::string listing = wimdir();
  EXPECT_EQ(listing.find("leftover"), std::string::npos);
  EXPECT_NE(listing.find("/Windows/System32/dxq"), std::string::npos);

  auto missing = request();
  missing.image_file = (temp_ / "none.wim").string();
  result = inject(missing);
  EXPECT_EQ(result.code, 2);
}

TEST(FindInfFiles, MatchesTheWholeNameInAnyCase) {
  virel::testing::TempFolder temp;
  write_file(temp / "a" / "A.INF", "");
  write_file(temp / "b.inf", "");
  write_file(temp / "c.inf.txt", "");
  write_file(temp / "d" / "e" / "notinf", "");
  auto found = find_inf_files(temp.string());
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{(temp / "a" / "A.INF").string(), (temp / "b.inf").string()}));
  EXPECT_TRUE(find_inf_files((temp / "missing").string()).empty());
}

} // namespace
} // namespace bootmedia

namespace bootmedia {
namespace {

TEST(Winpeshl, TheProgramLineIsLeftOutForImgcli) {
  std::string with = winpeshl_text("PemvoDxq.exe");
  std::string without = winpeshl_text("imgcli.exe");
  EXPECT_EQ(std::count(with.begin(), with.end(), '\n'), 10);
  EXPECT_EQ(std::count(without.begin(), without.end(), '\n'), 9);
  EXPECT_NE(with.find(".\\amazon.cer\nPemvoDxq.exe\ncmd.exe\n"), std::string::npos);
  EXPECT_NE(without.find(".\\amazon.cer\ncmd.exe\n"), std::string::npos);
  EXPECT_EQ(with.find('\r'), std::string::npos);
}

} // namespace
} // namespace bootmedia
