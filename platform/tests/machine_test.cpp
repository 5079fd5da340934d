/*
 * Pins down how registry keys open, how volumes are listed and how the current machine is chosen,
 * mostly on simulated machines. Such a machine is a folder with a state.json: a test writes the
 * file, calls the machine and compares error codes and results. The state is read again on later
 * calls, so a test may rewrite the file under a machine it has already made. The selection of the
 * current machine is shared by the whole process, so the fixture resets it after each test.
 */
#include "platform/machine.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/sim_machine.h"
#include "platform/testing/temp_folder.h"
#include "platform/win_error.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

class MachineTest : public ::testing::Test {
protected:
  // The environment variable and the chosen folder outlive a test object, so both are cleared
  // here; otherwise a later test could find this test's folder selected after it has been deleted.
  void TearDown() override {
    ::unsetenv("DXQ_MACHINE");
    set_machine_folder("");
  }
  // Replaces the whole file. The stream is a temporary that closes at the end of the statement, so
  // the next machine call reads the complete text.
  void write_state(const std::string& json) {
    std::ofstream(folder_ / "state.json", std::ios::binary | std::ios::trunc) << json;
  }

  // Declared before folder_, which is initialised from it.
  virel::testing::TempFolder temp_{"dxq-machine-"};
  const fs::path folder_ = temp_.path();
};

TEST_F(MachineTest, HostHasNoRegistryAndNoVolumes) {
  auto host = make_host_machine();
  EXPECT_EQ(host->open_registry_key(RegistryRoot::local_machine, "Software", kKeyRead), kErrorFileNotFound);
  // Starts with one element, so that the empty list afterwards proves the call cleared it.
  std::vector<VolumeInfo> volumes{VolumeInfo{}};
  EXPECT_EQ(host->list_volumes(volumes), kErrorSuccess);
  EXPECT_TRUE(volumes.empty());
}

TEST_F(MachineTest, RegistryKeysOpenLikeWindows) {
  // Long and short root names mean the same root: the locked key is stored under HKLM but listed
  // as read-only under HKEY_LOCAL_MACHINE, and the two still match.
  write_state(R"({
    "registry": {
      "HKEY_LOCAL_MACHINE\\System\\ControlSet001\\Control\\MiniNT": {},
      "HKLM\\Software\\Locked": {"Value": "x"},
      "HKEY_CURRENT_USER\\Software\\Pemvo": {}
    },
    "registry_read_only": ["HKEY_LOCAL_MACHINE\\Software\\Locked"]
  })");
  auto machine = make_sim_machine(folder_);
  const uint32_t kWrite = kKeyRead | kKeyCreateSubKey | kKeySetValue;
  // Paths match by whole components, without regard to case or to backslashes at either end.
  // "MiniNTX" is therefore not found although "MiniNT" is a prefix of it, and
  // "System\ControlSet001" opens although just a key below it is listed.
  struct Case {
    RegistryRoot root;
    const char* key;
    uint32_t access;
    int32_t expected;
  } cases[] = {
      {RegistryRoot::local_machine, "System\\ControlSet001\\Control\\MiniNT", kWrite, kErrorSuccess},
      {RegistryRoot::local_machine, "system\\controlset001\\CONTROL\\minint", kKeyRead, kErrorSuccess},
      {RegistryRoot::local_machine, "\\System\\ControlSet001\\Control\\MiniNT\\", kKeyRead, kErrorSuccess},
      {RegistryRoot::local_machine, "System\\ControlSet001", kKeyRead, kErrorSuccess}, // an ancestor
      {RegistryRoot::local_machine, "", kKeyRead, kErrorSuccess},                      // the root itself
      {RegistryRoot::local_machine, "System\\ControlSet001\\Control\\MiniNTX", kKeyRead, kErrorFileNotFound},
      {RegistryRoot::local_machine, "System\\ControlSet001\\Control\\MiniNT\\Sub", kKeyRead, kErrorFileNotFound},
      {RegistryRoot::current_user, "System\\ControlSet001\\Control\\MiniNT", kKeyRead, kErrorFileNotFound},
      {RegistryRoot::current_user, "Software\\Pemvo", kKeyRead, kErrorSuccess},
      {RegistryRoot::local_machine, "Software\\Locked", kKeyRead, kErrorSuccess},
      {RegistryRoot::local_machine, "Software\\Locked", kWrite, kErrorAccessDenied},
      {RegistryRoot::local_machine, "Software", kWrite, kErrorSuccess}, // only the locked key and below
  };
  for (const auto& c : cases) {
    EXPECT_EQ(machine->open_registry_key(c.root, c.key, c.access), c.expected)
        << registry_root_name(c.root) << "\\" << c.key << " access " << c.access;
  }
}

TEST_F(MachineTest, VolumesComeInOrderInsideTheMachineFolder) {
  // Folders are given in three spellings, with no trailing slash, with one, and with a "." step.
  // The root paths below come out alike, ending in exactly one slash.
  write_state(R"({"volumes": [
    {"folder": "volumes/c", "label": "Windows", "name": "\\\\?\\Volume{aaaa}\\"},
    {"folder": "volumes/usb/"},
    {"folder": "volumes/./boot", "label": "ZUVIRER-2025"}
  ]})");
  std::vector<VolumeInfo> volumes;
  ASSERT_EQ(make_sim_machine(folder_)->list_volumes(volumes), kErrorSuccess);
  ASSERT_EQ(volumes.size(), 3u);
  EXPECT_EQ(volumes[0].root_path, (folder_ / "volumes/c").string() + "/");
  EXPECT_EQ(volumes[0].label, "Windows");
  EXPECT_EQ(volumes[0].name, "\\\\?\\Volume{aaaa}\\");
  EXPECT_EQ(volumes[1].root_path, (folder_ / "volumes/usb").string() + "/");
  EXPECT_EQ(volumes[1].label, "");
  // A volume without a name is given a generated one; for this second entry it ends in 1.
  EXPECT_EQ(volumes[1].name, "\\\\?\\Volume{00000000-0000-0000-0000-000000000001}\\");
  EXPECT_EQ(volumes[2].root_path, (folder_ / "volumes/boot").string() + "/");
  EXPECT_EQ(volumes[2].label, "ZUVIRER-2025");
}

TEST_F(MachineTest, MissingStateIsAnEmptyMachine) {
  auto machine = make_sim_machine(folder_);
  std::vector<VolumeInfo> volumes;
  EXPECT_EQ(machine->list_volumes(volumes), kErrorSuccess);
  EXPECT_TRUE(volumes.empty());
  EXPECT_EQ(machine->open_registry_key(RegistryRoot::local_machine, "System", kKeyRead), kErrorFileNotFound);
}

TEST_F(MachineTest, BadStateFailsEveryCall) {
  // A folder is judged by where it leads: in "a/../../outside" the first ".." cancels "a", and the
  // second climbs out of the machine folder.
  const char* states[] = {
      "{ not json",
      "[]",
      R"({"registry": []})",
      R"({"registry": {"HKEY_NOWHERE\\Key": {}}})",
      R"({"registry": {"HKLM\\Key": 5}})",
      R"({"volumes": {}})",
      R"({"volumes": [{"label": "no folder"}]})",
      R"({"volumes": [{"folder": "../outside"}]})",
      R"({"volumes": [{"folder": "a/../../outside"}]})",
      R"({"volumes": [{"folder": "/etc"}]})",
      R"({"volumes": [{"folder": "v", "label": 7}]})",
  };
  auto machine = make_sim_machine(folder_);
  for (const char* state : states) {
    write_state(state);
    // The state's own text picks the calls to check. "{ not json" and "[]" mention neither part,
    // so they go through both.
    const bool registry_part = std::string(state).find("volumes") == std::string::npos;
    if (registry_part) {
      EXPECT_EQ(machine->open_registry_key(RegistryRoot::local_machine, "Key", kKeyRead), kErrorInvalidData) << state;
    }
    const bool volume_part = std::string(state).find("registry") == std::string::npos;
    if (volume_part) {
      // Starts with one element to show that a failed listing empties the vector too.
      std::vector<VolumeInfo> volumes{VolumeInfo{}};
      EXPECT_EQ(machine->list_volumes(volumes), kErrorInvalidData) << state;
      EXPECT_TRUE(volumes.empty()) << state;
    }
  }
}

TEST_F(MachineTest, StateChangesAreSeenAtOnce) {
  auto machine = make_sim_machine(folder_);
  EXPECT_EQ(machine->open_registry_key(RegistryRoot::local_machine, "A", kKeyRead), kErrorFileNotFound);
  write_state(R"({"registry": {"HKLM\\A": {}}})");
  EXPECT_EQ(machine->open_registry_key(RegistryRoot::local_machine, "A", kKeyRead), kErrorSuccess);
}

TEST_F(MachineTest, SelectionByEnvironmentAndSetter) {
  write_state(R"({"registry": {"HKLM\\A": {}}})");
  // Asks for the current machine on each use, so it reports the selection of that moment. Key A
  // exists in folder_'s state, which makes it a marker for that folder.
  auto key_a_opens = [] {
    return current_machine()->open_registry_key(RegistryRoot::local_machine, "A", kKeyRead) == kErrorSuccess;
  };

  ::setenv("DXQ_MACHINE", folder_.c_str(), 1);
  // Drops a selection made earlier, so that the next current_machine() looks at the environment
  // again.
  testing_hooks::forget_machine_selection();
  EXPECT_TRUE(key_a_opens());

  // An empty folder is a choice of its own, not a return to the environment: DXQ_MACHINE still
  // names folder_ here.
  set_machine_folder(""); // the setter wins over the environment
  EXPECT_FALSE(key_a_opens());

  set_machine_folder(folder_.string());
  EXPECT_TRUE(key_a_opens());

  ::unsetenv("DXQ_MACHINE");
  // Forgetting also drops the folder given to the setter; with the variable gone too, nothing
  // leads to folder_.
  testing_hooks::forget_machine_selection();
  EXPECT_FALSE(key_a_opens());
}

} // namespace
} // namespace platform
