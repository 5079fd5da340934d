// The restore plan source over object storage: revision objects in the
// testbed's object store, read through PushS3Source. Ranges against cmp,
// the grouping cases against the ranged GETs the store records, a group
// larger than 8 MiB, and failures that end the read whatever the checksum
// policy.

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/fake_clock.h"
#include "restore/sources/push_s3_source.h"
#include "restore/sources/restore_plan_source.h"
#include "restore/sources/tests/bld_image_fixture.h"
#include "s3/tests/s3_store_fixture.h"

namespace ImageRestoreLib {
namespace {

using namespace source_testing;

// Uploads generated revision objects to the fixture's store, reads the image back through a plan
// stream over PushS3Source, and compares the bytes and the GETs that fetched them. stored_image()
// makes and uploads the objects, s3_source() builds a source from options_, and gets() and
// get_of() give recorded and expected requests in the same form. Cases that compare requests clear
// the record after the upload and before they read.
constexpr uint64_t kBlock = 65536;

class RestorePlanSourceS3Test : public virel::testing::S3StoreFixture {
protected:
  void SetUp() override {
    S3StoreFixture::SetUp();
    // Retry delays are taken on the fake clock, so the 20-minute waits used below cost no real
    // time and can be measured.
    clock_.set_auto_advance(true);
    options_.pool = &pool();
    options_.clock = &clock_;
    options_.internet_check = [] { return true; };
  }

  // An image whose objects are in this test's bucket.
  std::unique_ptr<BldImage> stored_image(uint64_t block_size, uint64_t size,
                                         std::vector<testbed::BldRevisionOptions> revisions, uint64_t seed) {
    auto image = make_bld_image(block_size, size, std::move(revisions), seed,
                                [this](testbed::BldBackupOptions& o) { o.bucket = bucket_; });
    // The upload uses the revision's path as key, the one get_of() expects. The local file stays
    // whole when a test later damages the stored copy.
    for (const testbed::BldRevisionResult& rev : image->backup.revisions)
      store().put_object_from_file(bucket_, rev.path, rev.file);
    return image;
  }

  std::shared_ptr<PushS3Source> s3_source() { return std::make_shared<PushS3Source>(access_, nullptr, options_); }

  // (key, range header) of every GET since the test began.
  std::vector<std::pair<std::string, std::string>> gets() {
    std::vector<std::pair<std::string, std::string>> found;
    for (const auto& request : requests_of("GetObject")) found.emplace_back(request.key, request.headers.at("range"));
    return found;
  }

  std::pair<std::string, std::string> get_of(const BldImage& image, size_t r, uint64_t first, uint64_t last) {
    const auto [start, end] = image.stored_range(r, first, last);
    // stored_range() gives a half-open byte range in the revision's object, while an HTTP Range
    // names its last byte, hence end - 1: [0, 65536) becomes bytes=0-65535.
    return {image.plan->revisions[r].path, "bytes=" + std::to_string(start) + "-" + std::to_string(end - 1)};
  }

  virel::FakeClock clock_;
  S3RangeSourceOptions options_;
};

TEST_F(RestorePlanSourceS3Test, AnyRangeOfEveryKindOfRevisionEqualsTheImage) {
  const auto image = stored_image(kBlock, 20 * kBlock + 12345, every_kind_of_revision(), 41);
  expect_range_cases(*image, s3_source());
  EXPECT_TRUE(clock_.sleeps().empty()) << "no GET failed";
  expect_no_secret_in_log();
}

TEST_F(RestorePlanSourceS3Test, GroupingCasesMatchTheRangedGets) {
  {
    SCOPED_TRACE("0,1,0,1");
    const auto image = stored_image(kBlock, 4 * kBlock, {{0, 5, 0, 0, {}}, {1, 1, 0, 0, {1, 3}}}, 7);
    // The comparison below is of the whole list in order, so requests from earlier work must be
    // gone.
    store().clear_requests();
    PlanStream stream(SeekableRestorePlanDevice(image->plan, s3_source(), image->backup.key));
    // With badbit in the mask, an exception thrown by the device is rethrown to the caller;
    // without it the stream would swallow it and the failure would look like a short read.
    stream.exceptions(std::ios::badbit);
    EXPECT_TRUE(same_as_image_under_cmp(*image, 0, read_stream(stream, -1)));
    EXPECT_EQ(gets(),
              (std::vector<std::pair<std::string, std::string>>{get_of(*image, 0, 0, 0), get_of(*image, 1, 1, 1),
                                                                get_of(*image, 0, 2, 2), get_of(*image, 1, 3, 3)}));
  }
  {
    SCOPED_TRACE("2,2,2,0");
    // Revision 2 holds blocks 0 to 2 and hides revision 1's blocks 0 and 1, so revision 1 is not
    // fetched and block 3 comes from revision 0.
    const auto image =
        stored_image(kBlock, 4 * kBlock, {{2, 3, 0, 0, {}}, {0, 0, 0, 0, {0, 1}}, {3, 5, 0, 0, {0, 1, 2}}}, 8);
    ASSERT_EQ(image->plan->block_indexes, (std::vector<int64_t>{2, 2, 2, 0}));
    store().clear_requests();
    PlanStream stream(SeekableRestorePlanDevice(image->plan, s3_source(), image->backup.key));
    stream.exceptions(std::ios::badbit);
    EXPECT_TRUE(same_as_image_under_cmp(*image, 0, read_stream(stream, -1)));
    EXPECT_EQ(gets(),
              (std::vector<std::pair<std::string, std::string>>{get_of(*image, 2, 0, 2), get_of(*image, 0, 3, 3)}));
  }
  const auto image = stored_image(kBlock, 8 * kBlock, {{1, 5, 0, 0, {}}}, 9);
  {
    SCOPED_TRACE("limited to three whole blocks: a GET of four");
    store().clear_requests();
    PlanStream stream(SeekableRestorePlanDevice(image->plan, s3_source(), image->backup.key));
    // The limit is set at position 0 but counts from where reading starts, so blocks 2 to 4 are
    // returned. The end, 5 * 65536, is byte 0 of block 5, and the group includes the block its end
    // falls in, so the GET takes blocks 2 to 5.
    stream->limit(3 * kBlock);
    stream.seekg(2 * kBlock);
    const std::string got = read_stream(stream, -1);
    EXPECT_EQ(got.size(), 3 * kBlock);
    EXPECT_TRUE(same_as_image_under_cmp(*image, 2 * kBlock, got));
    EXPECT_EQ(gets(), (std::vector<std::pair<std::string, std::string>>{get_of(*image, 0, 2, 5)}));
  }
  {
    SCOPED_TRACE("limited to 1.5 blocks: a GET of two");
    store().clear_requests();
    PlanStream stream(SeekableRestorePlanDevice(image->plan, s3_source(), image->backup.key));
    stream->limit(kBlock + kBlock / 2);
    const std::string got = read_stream(stream, -1);
    EXPECT_EQ(got.size(), kBlock + kBlock / 2);
    EXPECT_TRUE(same_as_image_under_cmp(*image, 0, got));
    EXPECT_EQ(gets(), (std::vector<std::pair<std::string, std::string>>{get_of(*image, 0, 0, 1)}));
  }
}

// A run of eleven 1 MiB blocks is one GET of 11 MiB, more than the HTTP
// library's default body limit.
TEST_F(RestorePlanSourceS3Test, AGroupLargerThanEightMebibytesIsOneGet) {
  constexpr uint64_t kMiB = 1 << 20;
  const auto image = stored_image(kMiB, 12 * kMiB, {{0, 0, 0, 0, {}}, {2, 5, 0, 0, {11}}}, 11);
  store().clear_requests();
  PlanStream stream(SeekableRestorePlanDevice(image->plan, s3_source(), image->backup.key));
  stream.exceptions(std::ios::badbit);
  // The start lies inside block 0, yet the GET begins at that block's first stored byte, because
  // blocks are fetched whole.
  stream.seekg(12345);
  EXPECT_TRUE(same_as_image_under_cmp(*image, 12345, read_stream(stream, -1)));
  EXPECT_EQ(gets(),
            (std::vector<std::pair<std::string, std::string>>{get_of(*image, 0, 0, 10), get_of(*image, 1, 11, 11)}));
}

// A truncated object and an object that stays missing end the read also
// when checksum errors are ignored.
TEST_F(RestorePlanSourceS3Test, AFailingGroupEndsTheReadWhenChecksumErrorsAreIgnored) {
  // Blocks 2 and 3 sit between blocks of revision 0 that stay readable, so a read that merely
  // skipped the failing group would run on and be noticed.
  const auto image = stored_image(kBlock, 6 * kBlock, {{0, 0, 0, 0, {}}, {3, 1, 0, 0, {2, 3}}}, 13);
  image->plan->ignore_checksum_errors = true;
  const testbed::BldRevisionResult& rev = image->backup.revisions[1];
  {
    SCOPED_TRACE("truncated");
    const std::string object = testbed::read_file(rev.file);
    store().put_object(bucket_, rev.path, object.substr(0, object.size() - 200));
    PlanStream stream(SeekableRestorePlanDevice(image->plan, s3_source(), image->backup.key));
    stream.exceptions(std::ios::badbit);
    EXPECT_ANY_THROW(read_stream(stream, -1));
  }
  {
    SCOPED_TRACE("missing for good");
    // Has to precede s3_source(), which passes the options on. Three waits of 20 minutes make up
    // the hour checked below.
    options_.retry_delay = std::chrono::minutes(20);
    store().inject({{"match", {{"operation", "GetObject"}, {"key", rev.path}}}, {"error", "NoSuchKey"}, {"count", -1}});
    PlanStream stream(SeekableRestorePlanDevice(image->plan, s3_source(), image->backup.key));
    stream.exceptions(std::ios::badbit);
    std::string got;
    try {
      got = read_stream(stream, -1);
      FAIL() << "the read went on";
    } catch (const std::runtime_error& error) {
      // The exact text tells this failure from the one the object, still truncated in the store,
      // would cause.
      EXPECT_STREQ(error.what(), "fail in s3sourceretry");
    }
    EXPECT_GE(clock_.elapsed(), std::chrono::hours(1));
  }
}

} // namespace
} // namespace ImageRestoreLib
