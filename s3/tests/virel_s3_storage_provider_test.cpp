/*
 * Drives the S3 storage provider against the fixture's test store and checks both what callers get
 * back and what the store recorded. A test seeds objects or injects a faulty reply, calls the
 * provider, then compares the returned code or data with the stored object, the request headers
 * and the log. Providers are built with short retry limits so that failing requests end quickly,
 * and with a small part size so that multipart uploads stay cheap. The last two tests cover the
 * time and integer parsers and need no store.
 */
#include "s3/virel_s3_storage_provider.h"

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/digest.h"
#include "common/errors.h"
#include "s3/request_signing.h"
#include "s3/tests/s3_store_fixture.h"

namespace virel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::pattern_bytes;
using testing::same_bytes;

// Has no trailing slash; the provider adds the separator, as in `nodes/alpha/blocks/0123.data`.
constexpr const char* kPrefix = "nodes/alpha";

// The multiplication scatters the first eight digits, so names do not sort in the order of `n`: 1
// gives `9e3779b1-...` and 2 gives `3c6ef363-...`, which sorts before it. The last twelve digits
// hold `n` itself and keep names distinct even if the first parts were equal.
std::string uuid_name(uint64_t n) {
  return fmt::format("{:08x}-0000-4000-8000-{:012x}", n * 2654435761u % 0xffffffffu, n);
}

// The digest arrives as raw bytes. Reading them as unsigned char keeps values above 0x7f from
// turning negative, and the padding gives two digits to small ones, so 0x0a becomes `0a`.
std::string sha256_hex(const std::string& bytes) {
  const std::string digest = calc_sha256_string(bytes);
  std::string hex;
  for (unsigned char c : digest) hex += fmt::format("{:02x}", c);
  return hex;
}

class VirelS3StorageProviderTest : public testing::S3StoreFixture {
protected:
  // `max_keys` is the page size of a listing. Unless `configured` is given, the configured_meta
  // kind has no folder and is refused.
  std::unique_ptr<VirelS3StorageProvider> make_provider(uint64_t max_keys = 1000, std::string configured = {}) {
    VirelS3StorageProviderOptions options;
    options.configured_folder = std::move(configured);
    options.requests.io_timeout = 10s;
    options.requests.part_io_timeout = 10s;
    options.requests.retry_delay = 10ms;
    // Room for several tries 10 ms apart, yet a request that keeps failing gives up soon enough
    // for a test.
    options.requests.retry_window = 200ms;
    options.reader.read_ahead = 1024 * 1024;
    // Sets where uploads are split; the round-trip test counts its parts by this size.
    options.part_size = 5 * 1024 * 1024;
    return std::make_unique<VirelS3StorageProvider>(access_, location_, kPrefix, pool(), max_keys, std::move(options));
  }

  // Collects the listed names. Without `result` a failure is reported here; with it the code goes
  // to the caller, who must check it. Names received before a failure are still returned.
  std::vector<std::string> list(VirelS3StorageProvider& provider, int kind, std::error_code* result = nullptr) {
    std::vector<std::string> names;
    const std::error_code code = provider.list_objects({}, kind, [&](const std::string& name, int64_t) {
      names.push_back(name);
      // An empty code tells the provider to go on with the listing.
      return std::error_code();
    });
    if (result)
      *result = code;
    else
      EXPECT_FALSE(code) << code.message();
    return names;
  }
};

TEST_F(VirelS3StorageProviderTest, KeysFollowTheLayoutAndBadKindsSendNothing) {
  auto provider = make_provider();
  struct Case {
    int kind;
    const char* key;
  };
  const std::vector<Case> cases = {
      {ObjectKind::block, "nodes/alpha/blocks/0123.data"},
      {ObjectKind::file_meta, "nodes/alpha/files/0123.meta"},
      {ObjectKind::overlay_patch, "nodes/alpha/overlays/0123.ovrl"},
      {ObjectKind::overlay_index, "nodes/alpha/overlays/0123.indx"},
      {ObjectKind::missing_file_blocks, "nodes/alpha/missing_file_blocks/0123.meta"},
  };
  for (const Case& c : cases) EXPECT_EQ(provider->object_key("0123", c.kind).value(), c.key);
  EXPECT_EQ(make_provider(1000, "cfg/meta")->object_key("0123", ObjectKind::configured_meta).value(),
            "cfg/meta/0123.meta");

  const uint8_t byte = 0;
  // 6 and -1 are no valid kinds, which is an internal error. configured_meta is a valid kind, but
  // this provider has no folder for it, which is a configuration error.
  for (const auto& [kind, code] : std::vector<std::pair<int, VrError>>{
           {6, VR_INTERNAL_ERROR}, {-1, VR_INTERNAL_ERROR}, {ObjectKind::configured_meta, VR_CONFIGURATION_ERROR}}) {
    SCOPED_TRACE(kind);
    const std::error_code expected = make_error_code(code);
    // Creating a reader or writer has to fail at once for a bad kind, not at the first read or
    // append.
    EXPECT_EQ(provider->create_storage_reader({}, "0123", kind).error(), expected);
    EXPECT_EQ(provider->create_storage_writer({}, "0123", kind).error(), expected);
    EXPECT_EQ(provider->delete_storage({}, "0123", kind), expected);
    EXPECT_EQ(provider->get_object_modified({}, "0123", kind).error(), expected);
    EXPECT_EQ(provider->put_object({}, "0123", kind, &byte, 1), expected);
    EXPECT_EQ(provider->list_objects({}, kind, [](const std::string&, int64_t) { return std::error_code(); }),
              expected);
  }
  // The kind is checked before anything is sent, so the store has seen no request from the calls
  // above.
  EXPECT_TRUE(store().requests().empty());
}

TEST_F(VirelS3StorageProviderTest, TwentyFiveHundredObjectsListInThreePagesWithExactNames) {
  std::vector<std::string> keys;
  std::set<std::string> names;
  for (uint64_t n = 0; n < 2500; ++n) {
    names.insert(uuid_name(n));
    keys.push_back(fmt::format("{}/blocks/{}.data", kPrefix, uuid_name(n)));
  }
  store().put_objects(bucket_, keys, "x");
  auto provider = make_provider(1000);
  const std::vector<std::string> listed = list(*provider, ObjectKind::block);
  // The set shows that no name is missing or foreign, but it would hide repeats; the size check
  // below catches a name listed twice across pages.
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), names);
  EXPECT_EQ(listed.size(), 2500u);
  // The names have equal length and share folder and extension, so the key order of the store is
  // also the order of the names.
  EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end()));
  const std::vector<testbed::S3RecordedRequest> pages = requests_of("ListObjectsV2");
  // 2500 objects at 1000 a page make pages of 1000, 1000 and 500.
  ASSERT_EQ(pages.size(), 3u);
  // The first request has no token to send; each later one must carry a token, or it would fetch
  // the first page again.
  EXPECT_EQ(pages[0].query.find("continuation-token"), std::string::npos);
  EXPECT_NE(pages[1].query.find("continuation-token="), std::string::npos);
  EXPECT_NE(pages[2].query.find("continuation-token="), std::string::npos);
  // Slashes are percent-encoded in the query. The one at the end matters: without it, folders that
  // merely begin with `blocks` would match too.
  EXPECT_NE(pages[0].query.find("prefix=nodes%2Falpha%2Fblocks%2F"), std::string::npos);
  EXPECT_NE(pages[0].query.find("max-keys=1000"), std::string::npos);
}

TEST_F(VirelS3StorageProviderTest, AListingGivesOnlyTheKindsOwnObjectsAndNeverThrows) {
  // Only `a.ovrl` and `f.ovrl` are patches. The rest are near misses: the bare folder name, a
  // folder marker, another extension, a nested object, a sibling folder with a longer name and an
  // extra suffix.
  store().put_objects(bucket_,
                      {"nodes/alpha/overlays", "nodes/alpha/overlays/", "nodes/alpha/overlays/a.ovrl",
                       "nodes/alpha/overlays/b.indx", "nodes/alpha/overlays/sub/c.ovrl", "nodes/alpha/overlaysX/d.ovrl",
                       "nodes/alpha/overlays/e.ovrl.old", "nodes/alpha/overlays/f.ovrl"},
                      "x");
  // With two keys a page, the six keys under `overlays/` fill three pages, and the middle one,
  // `b.indx` and `e.ovrl.old`, holds no patch. A page that yields no names must not end the
  // listing.
  auto provider = make_provider(2);
  EXPECT_EQ(list(*provider, ObjectKind::overlay_patch), (std::vector<std::string>{"a", "f"}));
  EXPECT_EQ(list(*provider, ObjectKind::overlay_index), std::vector<std::string>{"b"});
  EXPECT_TRUE(list(*provider, ObjectKind::missing_file_blocks).empty()) << "an empty folder";

  // A callback's code ends the listing at once.
  store().clear_requests();
  // `a` is on the first page and `f` on the third, so one call and one request show that neither
  // further names nor further pages are fetched. The stop code comes back unchanged.
  int calls = 0;
  const std::error_code stop = make_error_code(VR_CANCELED);
  EXPECT_EQ(provider->list_objects({}, ObjectKind::overlay_patch,
                                   [&](const std::string&, int64_t) {
                                     ++calls;
                                     return stop;
                                   }),
            stop);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(requests_of("ListObjectsV2").size(), 1u);
}

TEST_F(VirelS3StorageProviderTest, MalformedListingsFail) {
  auto provider = make_provider();
  // The status is 200, so only the body can make the listing fail.
  auto reply = [](const std::string& body) {
    return json{{"match", {{"operation", "ListObjectsV2"}}}, {"reply", {{"status", 200}, {"body", body}}}};
  };
  // Leaves the root element open; each case that uses it adds its own fields and the closing tag.
  const std::string head = "<ListBucketResult><Name>b</Name>";
  const std::string one =
      "<Contents><Key>nodes/alpha/blocks/a.data</Key><LastModified>2024-01-31T12:00:00.000Z</LastModified></Contents>";
  // Each body breaks one rule a listing relies on. A KeyCount of 3 with two entries means some
  // were lost, and a truncated page without a usable token cannot be continued. Taking either for
  // a complete listing would hide objects from the caller. The bad time has a space where the `T`
  // belongs.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"no ListBucketResult", "<Error><Code>x</Code></Error>"},
      {"no KeyCount", head + "<IsTruncated>false</IsTruncated></ListBucketResult>"},
      {"KeyCount against the Contents",
       head + "<KeyCount>3</KeyCount><IsTruncated>false</IsTruncated>" + one + one + "</ListBucketResult>"},
      {"truncated without a token",
       head + "<KeyCount>1</KeyCount><IsTruncated>true</IsTruncated>" + one + "</ListBucketResult>"},
      {"an empty token",
       head + "<KeyCount>1</KeyCount><IsTruncated>true</IsTruncated><NextContinuationToken></NextContinuationToken>" +
           one + "</ListBucketResult>"},
      {"a bad time", head + "<KeyCount>1</KeyCount><IsTruncated>false</IsTruncated><Contents><Key>k</"
                            "Key><LastModified>2024-01-31 12:00:00Z</LastModified></Contents></ListBucketResult>"},
  };
  for (const auto& [name, body] : cases) {
    SCOPED_TRACE(name);
    store().inject(reply(body));
    std::error_code code;
    list(*provider, ObjectKind::block, &code);
    EXPECT_EQ(code, make_error_code(VR_LIST_FAILURE));
    // Removes the injected reply so that it cannot answer the next case.
    store().clear_faults();
  }
}

TEST_F(VirelS3StorageProviderTest, StatAnswersForTheExactKeyAndDeleteRemovesIt) {
  const std::string name = uuid_name(7);
  const std::string content = "file metadata bytes";
  auto provider = make_provider();
  ASSERT_FALSE(provider->put_object({}, name, ObjectKind::file_meta, reinterpret_cast<const uint8_t*>(content.data()),
                                    content.size()));
  // This key begins with the whole key under test. The contents are 21 and 19 bytes long, so an
  // answer taken from the wrong object shows up in the size.
  store().put_object(bucket_, fmt::format("{}/files/{}.meta.old", kPrefix, name), "a longer older object");

  ErrorOr<std::unique_ptr<NodeStorageProvider::ObjectAttributes>> attributes =
      provider->get_object_modified({}, name, ObjectKind::file_meta);
  ASSERT_TRUE(attributes.has_value()) << attributes.error().message();
  EXPECT_EQ((*attributes)->size().value(), content.size());
  const ErrorOr<std::array<uint8_t, 16>> md5 = (*attributes)->content_md5();
  ASSERT_TRUE(md5.has_value());
  // An object stored by a single PUT reports the MD5 of its content.
  EXPECT_EQ(*md5, calc_md5_buffer(content.data(), content.size()).value());
  const std::optional<testbed::S3ObjectInfo> info =
      store().stat_object(bucket_, fmt::format("{}/files/{}.meta", kPrefix, name));
  ASSERT_TRUE(info.has_value());
  // Compared with the time the store recorded, not the local clock, so the check does not depend
  // on timing.
  EXPECT_EQ((*attributes)->last_modified().value(), parse_last_modified(info->last_modified).value());

  EXPECT_FALSE(provider->delete_storage({}, name, ObjectKind::file_meta));
  EXPECT_EQ(provider->get_object_modified({}, name, ObjectKind::file_meta).error(),
            make_error_code(VR_FILE_DOES_NOT_EXIST))
      << "the longer key does not answer for it";
  ErrorOr<std::unique_ptr<TimestampedSeekableReader>> reader =
      provider->create_storage_reader({}, name, ObjectKind::file_meta);
  ASSERT_TRUE(reader.has_value());
  uint8_t byte = 0;
  // Creating a reader for a missing object succeeds; the error appears only at the first read, so
  // callers must check there too.
  EXPECT_EQ((*reader)->read(&byte, 1).error(), make_error_code(VR_FILE_DOES_NOT_EXIST));
  EXPECT_FALSE(provider->delete_storage({}, name, ObjectKind::file_meta)) << "deleting a missing object succeeds";
  expect_no_secret_in_log();
}

TEST_F(VirelS3StorageProviderTest, UploadsCarryTheirDigestsAndStorageClass) {
  auto provider = make_provider();
  const std::string block = pattern_bytes(100'000, 40);
  ASSERT_FALSE(
      provider->put_object({}, "b1", ObjectKind::block, reinterpret_cast<const uint8_t*>(block.data()), block.size()));
  // A null pointer is allowed with length 0. The upload must still be sent, with an explicit
  // length and its digests.
  ASSERT_FALSE(provider->put_object({}, "m1", ObjectKind::file_meta, nullptr, 0));
  const std::vector<testbed::S3RecordedRequest> puts = requests_of("PutObject");
  ASSERT_EQ(puts.size(), 2u);
  // The kind picks the storage class: blocks go to GLACIER_IR, file metadata to STANDARD.
  EXPECT_EQ(puts[0].headers.at("x-amz-storage-class"), "GLACIER_IR");
  EXPECT_EQ(puts[0].headers.at("x-amz-content-sha256"), sha256_hex(block));
  EXPECT_EQ(puts[1].headers.at("x-amz-storage-class"), "STANDARD");
  EXPECT_EQ(puts[1].headers.at("content-length"), "0");
  EXPECT_EQ(puts[1].headers.at("x-amz-content-sha256"), sha256_hex(""));
  EXPECT_EQ(puts[1].headers.at("content-md5"), "1B2M2Y8AsgTpgAmY7PhCfg==");
  const std::optional<testbed::S3ObjectInfo> info = store().stat_object(bucket_, "nodes/alpha/blocks/b1.data", true);
  ASSERT_TRUE(info.has_value());
  // Checks the bytes that were stored, where the header above only shows what the client claimed.
  EXPECT_EQ(info->sha256, sha256_hex(block));
}

TEST_F(VirelS3StorageProviderTest, AnEarly403DuringA50MBUploadIsReadAndRetried) {
  auto provider = make_provider();
  const std::string bytes = pattern_bytes(50'000'000, 41);
  // Refuses one upload only, so the next try gets through. The reply can come while the body is
  // still being sent, so the client has to read it and not just report a broken send.
  store().inject({{"match", {{"operation", "PutObject"}}}, {"error", "AccessDenied"}});
  ASSERT_FALSE(provider->put_object({}, "big", ObjectKind::overlay_patch,
                                    reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  const std::vector<testbed::S3RecordedRequest> puts = requests_of("PutObject");
  // One refused and one accepted request: the body was sent again from its start, as the digest of
  // the stored object confirms below.
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[0].status, 403);
  EXPECT_EQ(puts[1].status, 200);
  EXPECT_NE(log_text().find("403"), std::string::npos) << "the early reply was read and classified";
  const std::optional<testbed::S3ObjectInfo> info = store().stat_object(bucket_, "nodes/alpha/overlays/big.ovrl", true);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->sha256, sha256_hex(bytes));

  // One that keeps being refused fails once the window is over.
  store().inject({{"match", {{"operation", "PutObject"}}}, {"error", "AccessDenied"}, {"count", -1}});
  EXPECT_EQ(provider->put_object({}, "big2", ObjectKind::overlay_patch, reinterpret_cast<const uint8_t*>(bytes.data()),
                                 bytes.size()),
            make_error_code(VR_UPLOAD_ERROR));
  // A failed upload must leave no object behind.
  EXPECT_FALSE(store().stat_object(bucket_, "nodes/alpha/overlays/big2.ovrl").has_value());
  expect_no_secret_in_log();
}

TEST_F(VirelS3StorageProviderTest, WritersAndReadersRoundTrip) {
  auto provider = make_provider();
  // 12 MiB and 5 bytes split into parts of 5 MiB, 5 MiB and 2 MiB plus 5 bytes, so the last part
  // is neither full nor a whole number of MiB.
  const std::string bytes = pattern_bytes(12 * 1024 * 1024 + 5, 42);
  {
    ErrorOr<std::unique_ptr<Writer>> writer = provider->create_storage_writer({}, "p1", ObjectKind::overlay_patch);
    ASSERT_TRUE(writer.has_value());
    ASSERT_FALSE((*writer)->append(bytes.data(), bytes.size()));
    // Finishes the upload. The object is read only after this and after the writer is gone.
    ASSERT_FALSE((*writer)->complete());
  }
  EXPECT_EQ(requests_of("UploadPart").size(), 3u) << "5 MiB parts";
  ErrorOr<std::unique_ptr<TimestampedSeekableReader>> reader =
      provider->create_storage_reader({}, "p1", ObjectKind::overlay_patch);
  ASSERT_TRUE(reader.has_value());
  // Ten bytes more than the object holds, so the returned count shows where the object ends. One
  // read has to deliver it whole, although read-ahead is only 1 MiB.
  std::string read(bytes.size() + 10, '\0');
  ErrorOr<size_t> got = (*reader)->read(reinterpret_cast<uint8_t*>(read.data()), read.size());
  ASSERT_TRUE(got.has_value());
  read.resize(got.value());
  EXPECT_TRUE(same_bytes(read, bytes));
  EXPECT_TRUE((*reader)->timestamp().has_value());
  EXPECT_EQ(list(*provider, ObjectKind::overlay_patch), std::vector<std::string>{"p1"});
  // A multipart object's ETag is no MD5.
  ErrorOr<std::unique_ptr<NodeStorageProvider::ObjectAttributes>> attributes =
      provider->get_object_modified({}, "p1", ObjectKind::overlay_patch);
  ASSERT_TRUE(attributes.has_value());
  EXPECT_EQ((*attributes)->size().value(), bytes.size());
  // Asking for the digest gives an error here, so a caller cannot take the ETag for a checksum of
  // the content.
  EXPECT_EQ((*attributes)->content_md5().error(), make_error_code(VR_INTERNAL_ERROR));
}

TEST_F(VirelS3StorageProviderTest, BlockingRequestsCorrectAClockTwentyMinutesOff) {
  store().put_object(bucket_, "nodes/alpha/files/m.meta", "m");
  // The store now runs 20 minutes behind, so it rejects a request signed with the local time.
  store().set_clock_offset(std::chrono::minutes(-20));
  auto provider = make_provider();
  EXPECT_EQ(list(*provider, ObjectKind::file_meta), std::vector<std::string>{"m"});
  // -20 minutes is -1200 seconds; the tolerance of 5 allows for rounding and the time the test
  // takes.
  EXPECT_NEAR(static_cast<double>(server_time_offset()), -1200.0, 5.0);
  const std::vector<testbed::S3RecordedRequest> pages = requests_of("ListObjectsV2");
  // The refused request teaches the provider the offset, and a single retry signed with the
  // corrected time succeeds. The caller sees only the successful listing.
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].status, 403);
  EXPECT_EQ(pages[1].status, 200);
}

TEST_F(VirelS3StorageProviderTest, RefusedCredentialsNeverReachTheLog) {
  auto provider = make_provider();
  store().set_credentials({}); // every key is unknown now: InvalidAccessKeyId with the key id in the body
  std::error_code code;
  list(*provider, ObjectKind::block, &code);
  // The same refusal becomes a different error for each operation, so callers can tell what failed
  // without reading the log.
  EXPECT_EQ(code, make_error_code(VR_LIST_FAILURE));
  EXPECT_EQ(provider->get_object_modified({}, "x", ObjectKind::block).error(), make_error_code(VR_READ_FAILURE));
  EXPECT_EQ(provider->delete_storage({}, "x", ObjectKind::block), make_error_code(VR_DELETE_FAILURE));
  // The reason must still be logged, only without the key id that the reply repeats.
  EXPECT_NE(log_text().find("invalid access key"), std::string::npos);
  expect_no_secret_in_log();
}

// The grammar is parse_iso8601_utc's (common); the provider adds the log
// line and its listing error.
TEST(VirelS3StorageProviderParse, LastModifiedTexts) {
  // Seconds since the Unix epoch, in UTC; the fraction `.000` adds nothing.
  EXPECT_EQ(parse_last_modified("2024-01-31T12:00:00.000Z").value(), 1'706'702'400);
  for (const char* text : {"2024-01-31 12:00:00Z", ""}) {
    SCOPED_TRACE(text);
    testing::LogCapture log;
    EXPECT_EQ(parse_last_modified(text).error(), make_error_code(VR_LIST_FAILURE));
    // The capture is new for each text, so this means exactly one log line per failed parse.
    EXPECT_EQ(log.count("failed to parse last modified"), 1u);
  }
}

TEST(VirelS3StorageProviderParse, Integers) {
  // The whole text must be a number, so `12a`, a lone sign and a leading space are refused, while
  // a leading plus is accepted. Both ends of the int64 range parse; one past the maximum is an
  // error and is not clamped.
  const std::vector<std::pair<const char*, std::optional<int64_t>>> cases = {
      {"0", 0},
      {"-5", -5},
      {"+7", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"12a", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {" 1", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    ErrorOr<int64_t> parsed = parse_int64(text);
    // An empty `expected` marks a text that must be refused. This keeps 0 usable as a valid
    // result.
    if (expected) {
      ASSERT_TRUE(parsed.has_value());
      EXPECT_EQ(parsed.value(), *expected);
    } else {
      EXPECT_EQ(parsed.error(), make_error_code(VR_LIST_FAILURE));
    }
  }
}

} // namespace
} // namespace virel
