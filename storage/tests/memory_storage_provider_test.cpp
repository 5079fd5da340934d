// The in-memory provider behaves as the object-store provider does, and the
// default put_object stores through an upload context.

#include <gtest/gtest.h>

#include <string>

#include "common/errors.h"
#include "storage/testing/memory_storage_provider.h"

namespace virel {
namespace {

using testing::MemoryStorageProvider;

// Has the 36 characters of a GUID in text form, which list_objects() needs in order to report it.
const std::string kName = "0f8fad5b-d9cb-469f-a165-70867728950e";

TEST(MemoryStorageProviderTest, ReadersHaveNoSizeAndShortReadsOnlyAtTheEnd) {
  MemoryStorageProvider provider;
  provider.set_object(kName, ObjectKind::block, "0123456789", 1650000000);
  auto reader = provider.create_storage_reader({}, kName, ObjectKind::block);
  ASSERT_TRUE(reader.has_value());
  EXPECT_EQ(reader.value()->size(), std::nullopt);
  EXPECT_EQ(reader.value()->timestamp(), std::optional<int64_t>(1650000000));
  EXPECT_EQ(reader.value()->seek(0, 2).error(), make_error_code(VR_UNSUPPORTED_SEEK_DIRECTION));
  uint8_t buffer[8];
  // Ten bytes in requests of 8: one full read, one of the 2 left, then 0 for the end. The end has
  // to be found this way because the reader gives no size.
  EXPECT_EQ(reader.value()->read(buffer, 8).value(), 8u);
  EXPECT_EQ(reader.value()->read(buffer, 8).value(), 2u);
  EXPECT_EQ(reader.value()->read(buffer, 8).value(), 0u);
  EXPECT_EQ(provider.open_count(kName, ObjectKind::block), 1);

  // Name and kind together identify an object: the block stored above is not found as file_meta. A
  // kind outside 0 to 5, as in the next check, gets a different code from a missing object.
  EXPECT_EQ(provider.create_storage_reader({}, kName, ObjectKind::file_meta).error(),
            make_error_code(VR_FILE_DOES_NOT_EXIST));
  EXPECT_EQ(provider.create_storage_reader({}, kName, 6).error(), make_error_code(VR_INTERNAL_ERROR));
}

TEST(MemoryStorageProviderTest, PutObjectWritersListingAndFaults) {
  MemoryStorageProvider provider;
  const std::string data = "stored through an upload context";
  // An empty std::error_code converts to false, so EXPECT_FALSE means success here and below.
  EXPECT_FALSE(provider.put_object({}, kName, ObjectKind::file_meta, reinterpret_cast<const uint8_t*>(data.data()),
                                   data.size()));
  EXPECT_EQ(provider.get_object(kName, ObjectKind::file_meta), data);
  EXPECT_EQ(provider.put_object({}, kName, 9, nullptr, 0), make_error_code(VR_INTERNAL_ERROR));

  auto writer = provider.create_storage_writer({}, "short-name", ObjectKind::file_meta);
  ASSERT_TRUE(writer.has_value());
  EXPECT_FALSE(writer.value()->append("abc", 3));
  // What was appended is dropped on cancel, so no object of that name exists afterwards. The
  // second writer, which completes, does store it.
  writer.value()->cancel();
  EXPECT_EQ(provider.get_object("short-name", ObjectKind::file_meta), std::nullopt);
  writer = provider.create_storage_writer({}, "short-name", ObjectKind::file_meta);
  EXPECT_FALSE(writer.value()->append("abc", 3));
  EXPECT_FALSE(writer.value()->complete());
  EXPECT_EQ(provider.get_object("short-name", ObjectKind::file_meta), "abc");

  std::vector<std::string> listed;
  EXPECT_FALSE(provider.list_objects({}, ObjectKind::file_meta, [&](const std::string& name, int64_t) {
    listed.push_back(name);
    return std::error_code();
  }));
  EXPECT_EQ(listed, std::vector<std::string>{kName}); // only 36-byte names

  auto attributes = provider.get_object_modified({}, kName, ObjectKind::file_meta);
  ASSERT_TRUE(attributes.has_value());
  EXPECT_EQ(attributes.value()->size().value(), data.size());
  EXPECT_EQ(attributes.value()->content_md5().value(), calc_md5_buffer(data.data(), data.size()).value());

  // The fault is spent by one open: the first fails with the given code, the second works again.
  provider.fail_opens(kName, ObjectKind::file_meta, make_error_code(VR_DOWNLOAD_ERROR));
  EXPECT_EQ(provider.create_storage_reader({}, kName, ObjectKind::file_meta).error(),
            make_error_code(VR_DOWNLOAD_ERROR));
  EXPECT_TRUE(provider.create_storage_reader({}, kName, ObjectKind::file_meta).has_value());

  EXPECT_FALSE(provider.delete_storage({}, kName, ObjectKind::file_meta));
  // Deleting an object that is already gone is an error, not a silent success.
  EXPECT_EQ(provider.delete_storage({}, kName, ObjectKind::file_meta), make_error_code(VR_FILE_DOES_NOT_EXIST));
}

TEST(ObjectKindTest, FoldersAndExtensions) {
  struct Case {
    int kind;
    const char* folder;
    const char* extension;
  };
  // Kinds 3 and 4 share a folder and differ only by extension, while .meta serves kinds 1, 2 and
  // 5, so neither part alone tells the kind. Kind 2 has an empty folder name.
  for (const Case& c :
       {Case{0, "blocks", ".data"}, Case{1, "files", ".meta"}, Case{2, "", ".meta"}, Case{3, "overlays", ".ovrl"},
        Case{4, "overlays", ".indx"}, Case{5, "missing_file_blocks", ".meta"}}) {
    auto info = object_kind_info(c.kind);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->folder, c.folder);
    EXPECT_EQ(info->extension, c.extension);
  }
  EXPECT_FALSE(object_kind_info(6).has_value());
  EXPECT_FALSE(object_kind_info(-1).has_value());
}

} // namespace
} // namespace virel
