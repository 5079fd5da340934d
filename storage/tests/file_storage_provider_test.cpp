// The folder store: paths, refused names and kinds, reading, writing,
// deletion with folder clean-up, attributes, listing and uploads.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

#include <pthread.h>

#include "common/tests/log_capture.h"
#include "storage/file_storage_provider.h"
#include "storage/tests/backup_fixture.h"

namespace virel {
namespace {

const std::string kName = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
const std::string kOther = "ffffffff-0000-4000-8000-000000000001";

std::string read_object(FileStorageProvider& provider, const std::string& name, int kind) {
  auto reader = provider.create_storage_reader({}, name, kind);
  EXPECT_TRUE(reader.has_value());
  if (!reader.has_value()) return {};
  std::string out;
  StringWriter writer(out);
  EXPECT_TRUE(writer.consume(*reader.value()).has_value());
  return out;
}

TEST(FileStorageProvider, ObjectsLiveInTheirKindsFolders) {
  testing::TempFolder dir;
  FileStorageProvider provider(dir.path());
  const std::map<int, std::string> paths = {
      {ObjectKind::block, "blocks/" + kName + ".data"},
      {ObjectKind::file_meta, "files/" + kName + ".meta"},
      {ObjectKind::overlay_patch, "overlays/" + kName + ".ovrl"},
      {ObjectKind::overlay_index, "overlays/" + kName + ".indx"},
      {ObjectKind::missing_file_blocks, "missing_file_blocks/" + kName + ".meta"},
  };
  for (const auto& [kind, path] : paths) {
    const std::string content = "object of kind " + std::to_string(kind);
    ASSERT_FALSE(
        provider.put_object({}, kName, kind, reinterpret_cast<const uint8_t*>(content.data()), content.size()));
    EXPECT_EQ(testbed::read_file(dir.path() / path), content) << path;
    EXPECT_EQ(read_object(provider, kName, kind), content);
  }
  // The reader knows the object's length and time.
  auto reader = provider.create_storage_reader({}, kName, ObjectKind::block);
  ASSERT_TRUE(reader.has_value());
  EXPECT_EQ(reader.value()->size(), std::optional<uint64_t>(16));
  EXPECT_TRUE(reader.value()->timestamp().has_value());
  // Upper-case UUID texts are names too.
  std::string upper = kName;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_FALSE(provider.put_object({}, upper, ObjectKind::block, reinterpret_cast<const uint8_t*>("x"), 1));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "blocks" / (upper + ".data")));
}

TEST(FileStorageProvider, RefusesNamesThatAreNoUuidAndUnknownKinds) {
  testing::LogCapture log;
  testing::TempFolder dir;
  FileStorageProvider provider(dir / "root");
  const std::vector<std::string> bad_names = {
      "",
      "../../../../etc/passwd",
      "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4",   // 35
      "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d0", // 37
      "0a1b2c3d/4e5f-4a6b-8c7d-9e0f1a2b3c4d",
      "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4g",
      "..1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d",
      "{0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c}",
      "0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4d",
      std::string("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4\0", 36),
  };
  const auto invalid = make_error_code(VR_INVALID_PARAMETER);
  for (const std::string& name : bad_names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(provider.create_storage_reader({}, name, ObjectKind::file_meta).error(), invalid);
    EXPECT_EQ(provider.create_storage_writer({}, name, ObjectKind::block).error(), invalid);
    EXPECT_EQ(provider.put_object({}, name, ObjectKind::block, reinterpret_cast<const uint8_t*>("x"), 1), invalid);
    EXPECT_EQ(provider.delete_storage({}, name, ObjectKind::block), invalid);
    EXPECT_EQ(provider.get_object_modified({}, name, ObjectKind::block).error(), invalid);
    // The restore path reaches the store through the file id of its plan.
    EXPECT_EQ(provider.get_file_meta({}, name, 0, {}, 1).error(), invalid);
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "root")); // nothing was created anywhere
  EXPECT_NE(log.text().find("is not a UUID"), std::string::npos);

  for (int kind : {6, -1}) {
    EXPECT_EQ(provider.create_storage_reader({}, kName, kind).error(), make_error_code(VR_INTERNAL_ERROR));
    EXPECT_EQ(provider.create_storage_writer({}, kName, kind).error(), make_error_code(VR_INTERNAL_ERROR));
    EXPECT_EQ(provider.delete_storage({}, kName, kind), make_error_code(VR_INTERNAL_ERROR));
    EXPECT_EQ(provider.get_object_modified({}, kName, kind).error(), make_error_code(VR_INTERNAL_ERROR));
    EXPECT_EQ(provider.list_objects({}, kind, [](const std::string&, int64_t) { return std::error_code(); }),
              make_error_code(VR_INTERNAL_ERROR));
  }
  EXPECT_EQ(provider.create_storage_reader({}, kName, ObjectKind::configured_meta).error(),
            make_error_code(VR_CONFIGURATION_ERROR));
  // With a configured folder, kind 2 lives there.
  FileStorageProvider configured(dir / "root", dir / "configured");
  ASSERT_FALSE(configured.put_object({}, kName, ObjectKind::configured_meta, reinterpret_cast<const uint8_t*>("m"), 1));
  EXPECT_TRUE(std::filesystem::exists(dir / "configured" / (kName + ".meta")));
}

TEST(FileStorageProvider, MissingObjectsAndFolders) {
  testing::LogCapture log;
  testing::TempFolder dir;
  FileStorageProvider provider(dir.path());
  EXPECT_EQ(provider.create_storage_reader({}, kName, ObjectKind::block).error(),
            make_error_code(VR_FILE_DOES_NOT_EXIST));
  EXPECT_NE(log.text().find("FileStorageProvider::create_storage_reader() - file `" +
                            (dir.path() / "blocks" / (kName + ".data")).string() + "` not exist or error (none)"),
            std::string::npos);
  // A folder where the object should be is no object either.
  std::filesystem::create_directories(dir.path() / "files" / (kName + ".meta"));
  EXPECT_EQ(provider.create_storage_reader({}, kName, ObjectKind::file_meta).error(),
            make_error_code(VR_FILE_DOES_NOT_EXIST));

  auto attributes = provider.get_object_modified({}, kName, ObjectKind::block);
  ASSERT_TRUE(attributes.has_value());
  EXPECT_EQ(attributes.value()->last_modified().error(), make_error_code(VR_FILE_DOES_NOT_EXIST));
  EXPECT_EQ(attributes.value()->size().error(), make_error_code(VR_FILE_DOES_NOT_EXIST));
  EXPECT_EQ(attributes.value()->content_md5().error(), make_error_code(VR_FILE_DOES_NOT_EXIST));

  // Listing a kind whose folder does not exist is an error, not an empty list.
  std::error_code listed = provider.list_objects({}, ObjectKind::overlay_index,
                                                 [](const std::string&, int64_t) { return std::error_code(); });
  EXPECT_TRUE(listed);
  EXPECT_EQ(listed, std::errc::no_such_file_or_directory);
}

TEST(FileStorageProvider, DeletionCleansUpEmptyFolders) {
  testing::LogCapture log;
  testing::TempFolder dir;
  FileStorageProvider provider(dir.path());
  for (const std::string& name : {kName, kOther})
    ASSERT_FALSE(provider.put_object({}, name, ObjectKind::block, reinterpret_cast<const uint8_t*>("b"), 1));
  EXPECT_FALSE(provider.delete_storage({}, kName, ObjectKind::block));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "blocks")); // one left
  EXPECT_FALSE(provider.delete_storage({}, kOther, ObjectKind::block));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "blocks"));
  EXPECT_NE(log.text().find("deleted NAS empty folder " + (dir.path() / "blocks").string()), std::string::npos);

  // A missing object: success, and an empty kind folder still goes.
  std::filesystem::create_directories(dir.path() / "files");
  EXPECT_FALSE(provider.delete_storage({}, kName, ObjectKind::file_meta));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "files"));
}

TEST(FileStorageProvider, AttributesAndListing) {
  testing::TempFolder dir;
  FileStorageProvider provider(dir.path());
  const std::string content = "some object data";
  ASSERT_FALSE(provider.put_object({}, kName, ObjectKind::overlay_index,
                                   reinterpret_cast<const uint8_t*>(content.data()), content.size()));
  ASSERT_FALSE(provider.put_object({}, kOther, ObjectKind::overlay_patch,
                                   reinterpret_cast<const uint8_t*>(content.data()), content.size()));
  testbed::write_file(dir.path() / "overlays" / "short.indx", "x");
  testbed::write_file(dir.path() / "overlays" / (kOther + ".INDX"), "x");

  auto attributes = provider.get_object_modified({}, kName, ObjectKind::overlay_index);
  ASSERT_TRUE(attributes.has_value());
  EXPECT_EQ(attributes.value()->size().value(), content.size());
  EXPECT_NEAR(static_cast<double>(attributes.value()->last_modified().value()), static_cast<double>(std::time(nullptr)),
              60);
  EXPECT_EQ(attributes.value()->content_md5().value(), testbed::md5_of(content));

  std::vector<std::string> names;
  ASSERT_FALSE(provider.list_objects({}, ObjectKind::overlay_index, [&](const std::string& name, int64_t) {
    names.push_back(name);
    return std::error_code();
  }));
  EXPECT_EQ(names, std::vector<std::string>{kName}); // not .ovrl, not .INDX, not short names

  ASSERT_FALSE(provider.put_object({}, kOther, ObjectKind::overlay_index, reinterpret_cast<const uint8_t*>("y"), 1));
  int calls = 0;
  EXPECT_EQ(provider.list_objects({}, ObjectKind::overlay_index,
                                  [&](const std::string&, int64_t) {
                                    ++calls;
                                    return make_error_code(VR_CANCELED);
                                  }),
            make_error_code(VR_CANCELED));
  EXPECT_EQ(calls, 1);
}

TEST(FileStorageProvider, UploadContextFinishesEveryPostedUpload) {
  testing::TempFolder dir;
  FileStorageProvider provider(dir.path());
  std::vector<std::string> names, bodies;
  for (int i = 0; i < 10; ++i) {
    names.push_back("00000000-0000-4000-8000-00000000000" + std::to_string(i));
    bodies.push_back("body " + std::to_string(i));
  }
  std::atomic<int> completed{0}, failed{0};
  std::string thread_name;
  std::mutex name_mutex;
  {
    std::unique_ptr<NodeStorageUploadContext> context = provider.create_upload_context();
    for (int i = 0; i < 10; ++i)
      context->upload(names[i], ObjectKind::block, reinterpret_cast<const uint8_t*>(bodies[i].data()), bodies[i].size(),
                      [&](std::error_code ec) {
                        char name[32] = {};
                        pthread_getname_np(pthread_self(), name, sizeof name);
                        {
                          std::lock_guard<std::mutex> lock(name_mutex);
                          thread_name = name;
                        }
                        if (ec) ++failed;
                        ++completed;
                      });
    context->upload("not-a-uuid", ObjectKind::block, reinterpret_cast<const uint8_t*>("x"), 1, [&](std::error_code ec) {
      if (ec == make_error_code(VR_INVALID_PARAMETER)) ++completed;
    });
    // An upload without a completion is refused rather than ending the process.
    context->upload(kName, ObjectKind::block, reinterpret_cast<const uint8_t*>("x"), 1, {});
  }
  EXPECT_EQ(completed, 11);
  // "FileStorageUploadContext-<i>", cut to what the platform keeps.
  EXPECT_EQ(thread_name, "FileStorageUplo");
  EXPECT_EQ(failed, 0);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(read_object(provider, names[i], ObjectKind::block), bodies[i]);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "blocks" / (kName + ".data")));

  // The default put_object of the base class goes through a context too.
  const std::string body = "through the base";
  EXPECT_FALSE(provider.NodeStorageProvider::put_object({}, kName, ObjectKind::file_meta,
                                                        reinterpret_cast<const uint8_t*>(body.data()), body.size()));
  EXPECT_EQ(read_object(provider, kName, ObjectKind::file_meta), body);
}

} // namespace
} // namespace virel
