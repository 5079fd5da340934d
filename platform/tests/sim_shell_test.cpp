// The shell actions of the simulated machine: what the tool asks for is
// recorded in state.json in order, a scripted fault answers instead, and a
// disk image that comes or goes raises a device notice. The host never
// shuts down.

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/machine.h"
#include "platform/sim_machine.h"
#include "platform/testing/temp_folder.h"

namespace platform {
namespace {

using nlohmann::json;

class SimShellTest : public ::testing::Test {
protected:
  // The stream is a temporary that closes at the end of the statement, so the file is complete
  // before the machine reads it.
  void write_state(const json& state) { std::ofstream(folder_.path() / "state.json") << state.dump(); }
  // The file is parsed anew at each call, because the machine adds its actions to it while the
  // test runs.
  json state() const {
    std::ifstream file(folder_.path() / "state.json");
    return json::parse(file);
  }

  virel::testing::TempFolder folder_{"dxq-sim-shell-"};
};

TEST_F(SimShellTest, ShellActionsAreRecordedInOrderAndAFaultAnswersInstead) {
  write_state(
      {{"faults", json::array({{{"interface", "shell"}, {"operation", "show_file"}, {"call", 2}, {"error", 5}}})}});
  const auto machine = make_sim_machine(folder_.path());
  EXPECT_EQ(machine->initiate_system_shutdown(false), 0);
  EXPECT_EQ(machine->initiate_system_shutdown(true), 0);
  EXPECT_EQ(machine->shell_open("cmd"), 0);
  EXPECT_EQ(machine->show_file_in_folder("C:\\logs\\dxq.log"), 0);
  // This is the second show_file call, so the fault answers 5. The faulted call leaves no record:
  // the expected list below has only the first path.
  EXPECT_EQ(machine->show_file_in_folder("C:\\logs\\other.log"), 5);
  // Both values are set to something else first, so the checks prove that the call overwrites
  // them.
  std::string output = "left";
  uint32_t exit_code = 99;
  EXPECT_TRUE(machine->run_system_tool({"cmd.exe", "/c", "start", "notepad.exe", "X:\\log.txt"}, output, exit_code));
  EXPECT_EQ(exit_code, 0u);
  EXPECT_EQ(output, "");
  // This command is refused and, like the faulted call, is missing from the recorded actions.
  EXPECT_FALSE(machine->run_system_tool({"cmd.exe", "/k"}, output, exit_code));
  EXPECT_EQ(state()["shell_actions"],
            json::parse(R"([{"action": "shutdown", "reboot": false}, {"action": "shutdown", "reboot": true},
                            {"action": "open", "file": "cmd"}, {"action": "show_file", "path": "C:\\logs\\dxq.log"},
                            {"action": "command", "command": ["cmd.exe", "/c", "start", "notepad.exe", "X:\\log.txt"]}])"));
}

TEST_F(SimShellTest, TheHostIsNeverShutDown) {
  // ERROR_PRIVILEGE_NOT_HELD, whatever the flag.
  const auto host = make_host_machine();
  EXPECT_EQ(host->initiate_system_shutdown(false), 1314);
  EXPECT_EQ(host->initiate_system_shutdown(true), 1314);
  // The host gives no watch, so callers have to cope with null.
  EXPECT_EQ(host->watch_device_changes([] {}), nullptr);
}

TEST_F(SimShellTest, ADiskImageThatComesOrGoesRaisesADeviceNotice) {
  const auto machine = make_sim_machine(folder_.path());
  std::mutex mutex;
  std::condition_variable changed;
  int notices = 0;
  auto watch = machine->watch_device_changes([&] {
    std::lock_guard lock(mutex);
    ++notices;
    changed.notify_all();
  });
  ASSERT_NE(watch, nullptr);
  // The predicate is tested before waiting, so a notice that came earlier is not lost. The
  // comparison is "at least", as one change may raise several notices, and after 30 seconds
  // without enough of them the result is false instead of a hang.
  auto wait_for = [&](int count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), [&] { return notices >= count; });
  };
  std::ofstream(folder_.path() / "disk3.img") << "x";
  EXPECT_TRUE(wait_for(1));
  std::filesystem::remove(folder_.path() / "disk3.img");
  EXPECT_TRUE(wait_for(2));
  // The callback holds references to mutex, changed and notices, so the watch must end before they
  // do.
  watch.reset();
}

} // namespace
} // namespace platform
