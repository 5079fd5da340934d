// The node's folder store on a Samba share on loopback, written by the
// folder store's own provider into the share's folder and read back over
// SMB through the machine's share connection: the same bytes, sizes, times,
// digests and listings, the refusals, and nothing written to the share.
#include "restore/share_storage_provider.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "platform/machine.h"
#include "platform/sim_machine.h"
#include "platform/testing/temp_folder.h"
#include "storage/file_storage_provider.h"
#include "testbed/samba/samba_server.h"

namespace ImageRestoreLib {
namespace {

namespace fs = std::filesystem;
using virel::ObjectKind;
using virel::StorageAccessToken;

// Puts two storage providers over one directory and compares them: FileStorageProvider works on
// the server's node1 folder directly, while ShareStorageProvider reaches it through the SMB
// connection that the fixture opens on a simulated machine. Objects go in by the direct path and
// come back by the other, so the local provider's answers serve as the expected values. The Samba
// server is a function-local static, constructed at the first call and shared by both tests, which
// is why the fixture clears the folder around a test instead of restarting the server. A share
// provider needs the machine's connection, and the second test ends by taking it away.
testbed::SambaServer& server() {
  static testbed::SambaServer instance;
  return instance;
}

// The low byte of i * 131 repeats every 256 positions; the XOR with i >> 9 changes it from one
// 512-byte stretch to the next, so data read from a nearby wrong offset does not match. With seed
// 1, byte 0 is 1 and byte 512 is 0. The whole pattern repeats after 128 KiB.
std::string bytes_of(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed) ^ (i >> 9));
  return bytes;
}

// Reads from the reader's current position, so a caller can seek first. A failed read is reported
// and ends the loop with what has arrived so far.
std::string read_all(virel::SeekableReader& reader, size_t piece) {
  std::string out;
  std::string buffer(piece, '\0');
  for (;;) {
    auto got = reader.read(reinterpret_cast<uint8_t*>(buffer.data()), piece);
    EXPECT_TRUE(got.has_value()) << got.error().message();
    if (!got.has_value() || got.value() == 0) break;
    out.append(buffer.data(), got.value());
    // A short piece counts as the end. A reader that stops early therefore shows up as a missing
    // tail when the caller compares the bytes.
    if (got.value() < piece) break;
  }
  return out;
}

// The map puts both providers' listings in the same order, whatever order they report in. A name
// reported twice appears once, with the later time.
std::map<std::string, int64_t> listing(virel::NodeStorageProvider& provider, int kind) {
  std::map<std::string, int64_t> names;
  const std::error_code result =
      provider.list_objects(StorageAccessToken{}, kind, [&](const std::string& n, int64_t t) {
        names[n] = t;
        return std::error_code();
      });
  EXPECT_FALSE(result) << result.message();
  return names;
}

class ShareStorageProviderTest : public ::testing::Test {
protected:
  // gtest skips the test body when the connection's ASSERT fails here, but still runs TearDown.
  void SetUp() override {
    fs::remove_all(node_folder_);
    fs::create_directories(node_folder_);
    platform::ShareConnectRequest request;
    request.remote_name = server().unc_path();
    request.user = server().user();
    request.password = server().password();
    request.port = server().port();
    ASSERT_EQ(machine_->add_share_connection(request), 0);
  }
  // The result of the cancel is dropped because the second test has already cancelled the
  // connection itself.
  void TearDown() override {
    (void)machine_->cancel_share_connection(server().unc_path(), 0, false);
    fs::remove_all(node_folder_);
  }

  // The same folder under two names: a local path for direct access, and below it the UNC name the
  // share provider uses.
  const fs::path node_folder_ = server().share_folder() / "node1";
  const std::string root_ = server().unc_path() + "\\node1";
  virel::testing::TempFolder machine_folder_{"dxq-share-store-"};
  // This initializer uses machine_folder_, so that member must stay declared above it. The
  // temporary ofstream closes at the end of its statement, so state.json is complete before the
  // machine is made from the folder.
  std::shared_ptr<const platform::Machine> machine_ = [this] {
    std::ofstream(machine_folder_.path() / "state.json") << "{}";
    return platform::make_sim_machine(machine_folder_.path());
  }();
};

TEST_F(ShareStorageProviderTest, ObjectsTheFolderStoreWroteReadBackOverTheShareAsTheyAre) {
  virel::FileStorageProvider folder(node_folder_);
  // A block larger than one SMB read, an empty one, a metadata object and
  // an overlay index: each kind in its own folder.
  const struct {
    std::string name;
    int kind;
    std::string bytes;
  } objects[] = {
      {"0f1e2d3c-aaaa-bbbb-cccc-123456789abc", ObjectKind::block, bytes_of(1024 * 1024 + 4097, 1)},
      {"1f1e2d3c-aaaa-bbbb-cccc-123456789abc", ObjectKind::block, ""},
      {"2f1e2d3c-aaaa-bbbb-cccc-123456789abc", ObjectKind::file_meta, bytes_of(333, 2)},
      {"3f1e2d3c-aaaa-bbbb-cccc-123456789abc", ObjectKind::overlay_index, bytes_of(70000, 3)},
  };
  for (const auto& o : objects) {
    ASSERT_FALSE(folder.put_object(StorageAccessToken{}, o.name, o.kind,
                                   reinterpret_cast<const uint8_t*>(o.bytes.data()), o.bytes.size()));
  }
  // The root is given with forward slashes and a trailing one; root() must return it with
  // backslashes and no trailing separator.
  ShareStorageProvider share(server().unc_path() + "/node1/", machine_);
  EXPECT_EQ(share.root(), root_);
  EXPECT_TRUE(share.folder_exists());
  for (const auto& o : objects) {
    SCOPED_TRACE(o.name);
    auto reader = share.create_storage_reader(StorageAccessToken{}, o.name, o.kind);
    ASSERT_TRUE(reader.has_value()) << reader.error().message();
    EXPECT_EQ(reader.value()->size(), o.bytes.size());
    auto local = folder.create_storage_reader(StorageAccessToken{}, o.name, o.kind);
    ASSERT_TRUE(local.has_value());
    EXPECT_EQ(reader.value()->timestamp(), local.value()->timestamp());
    // One read of the whole object, as the storage code reads one.
    EXPECT_EQ(read_all(*reader.value(), o.bytes.size() + 10), o.bytes);
    // And from a position, in pieces.
    if (o.bytes.size() > 1000) {
      // The block leaves 1051896 bytes after position 777: sixteen full pieces of 65536 and a last
      // one of 3320. The overlay index takes two pieces.
      ASSERT_TRUE(reader.value()->seek(777, 0).has_value());
      EXPECT_EQ(read_all(*reader.value(), 65536), o.bytes.substr(777));
    }
    auto attributes = share.get_object_modified(StorageAccessToken{}, o.name, o.kind);
    auto expected = folder.get_object_modified(StorageAccessToken{}, o.name, o.kind);
    ASSERT_TRUE(attributes.has_value() && expected.has_value());
    EXPECT_EQ(attributes.value()->size().value(), expected.value()->size().value());
    EXPECT_EQ(attributes.value()->content_md5().value(), expected.value()->content_md5().value());
    EXPECT_EQ(attributes.value()->last_modified().value(), expected.value()->last_modified().value());
  }
  for (int kind : {ObjectKind::block, ObjectKind::file_meta, ObjectKind::overlay_index}) {
    std::map<std::string, int64_t> names;
    // The share's listing is expected to give 0 for the time, so the folder's times are replaced
    // by 0 and the comparison rests on the names.
    for (const auto& [name, time] : listing(folder, kind)) names[name] = 0;
    EXPECT_EQ(listing(share, kind), names) << kind;
  }
}

TEST_F(ShareStorageProviderTest, WhatIsNotThereOrNotReadableIsAnErrorAndNothingIsWrittenToTheShare) {
  // Just the blocks folder exists, so the file_meta case below looks in a folder that is missing
  // and must get the same error as a missing file.
  fs::create_directories(node_folder_ / "blocks");
  ShareStorageProvider share(root_, machine_);
  const std::string name = "0f1e2d3c-aaaa-bbbb-cccc-123456789abc";
  const struct {
    std::string name;
    int kind;
    std::error_code error;
  } refused[] = {
      {name, ObjectKind::block, virel::make_error_code(virel::VR_FILE_DOES_NOT_EXIST)},
      {name, ObjectKind::file_meta, virel::make_error_code(virel::VR_FILE_DOES_NOT_EXIST)},
      {"../" + name.substr(3), ObjectKind::block, virel::make_error_code(virel::VR_INVALID_PARAMETER)},
      {name, ObjectKind::configured_meta, virel::make_error_code(virel::VR_CONFIGURATION_ERROR)},
      {name, 99, virel::make_error_code(virel::VR_INTERNAL_ERROR)},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name + " " + std::to_string(r.kind));
    auto reader = share.create_storage_reader(StorageAccessToken{}, r.name, r.kind);
    ASSERT_FALSE(reader.has_value());
    EXPECT_EQ(reader.error(), r.error);
  }
  const uint8_t byte = 7;
  const std::error_code denied = virel::make_error_code(virel::VR_PERMISSION_ERROR);
  EXPECT_EQ(share.put_object(StorageAccessToken{}, name, ObjectKind::block, &byte, 1), denied);
  EXPECT_EQ(share.delete_storage(StorageAccessToken{}, name, ObjectKind::block), denied);
  auto writer = share.create_storage_writer(StorageAccessToken{}, name, ObjectKind::block);
  ASSERT_FALSE(writer.has_value());
  EXPECT_EQ(writer.error(), denied);
  // Starts as success, so the check below also fails if the callback has not run by the end of the
  // upload statement.
  std::error_code uploaded;
  share.create_upload_context()->upload(name, ObjectKind::block, &byte, 1, [&](std::error_code e) { uploaded = e; });
  EXPECT_EQ(uploaded, denied);
  EXPECT_TRUE(fs::is_empty(node_folder_ / "blocks"));

  EXPECT_FALSE(ShareStorageProvider(root_ + "\\other", machine_).folder_exists());
  // Without the connection the share is not reached at all.
  ASSERT_EQ(machine_->cancel_share_connection(server().unc_path(), 0, false), 0);
  EXPECT_FALSE(share.folder_exists());
  // Written straight into the folder, so the reader's failure below cannot come from a missing
  // object.
  std::ofstream(node_folder_ / "blocks" / (name + ".data")) << "x";
  EXPECT_FALSE(share.create_storage_reader(StorageAccessToken{}, name, ObjectKind::block).has_value());
}

} // namespace
} // namespace ImageRestoreLib
