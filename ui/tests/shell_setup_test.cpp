// The start-up set-up on the simulated machine: the font in C:'s fonts
// folder and the fonts key, the display raised on a small screen, the UI
// language as machine state, and the splash on the queue's clock.
#include "ui/shell_setup.h"

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ui/localized_strings.h"
#include "ui/machine_ui_language.h"
#include "ui/page_resources.h"
#include "ui/splash.h"
#include "common/tests/log_capture.h"
#include "common/testing/fake_clock.h"
#include "platform/sim_machine.h"
#include "platform/testing/temp_folder.h"
#include "resources/resources.h"

namespace vrui::pages {
namespace {

using nlohmann::json;

class SimMachineTest : public ::testing::Test {
protected:
  void write_state(const json& state) {
    std::filesystem::create_directories(folder.path() / "c" / "Windows" / "Fonts");
    std::ofstream(folder.path() / "state.json") << state.dump(2);
    machine = platform::make_sim_machine(folder.path());
  }
  json state() const {
    std::ifstream file(folder.path() / "state.json");
    return json::parse(file);
  }
  std::filesystem::path font_file() const { return folder.path() / "c" / "Windows" / "Fonts" / "OpenSans-Regular.ttf"; }
  std::string font_bytes() const {
    std::ifstream file(font_file(), std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
  }

  virel::testing::LogCapture log;
  virel::testing::TempFolder folder;
  std::shared_ptr<const platform::Machine> machine;
};

json machine_with_fonts(const json& values, bool read_only = false) {
  json state = {{"volumes", json::array({{{"folder", "c"}, {"mount_paths", {"C:\\"}}}})},
                {"registry", {{std::string("HKLM\\") + kFontsKey, values}}}};
  if (read_only) state["registry_read_only"] = {std::string("HKLM\\") + kFontsKey};
  return state;
}

using FontTest = SimMachineTest;

TEST_F(FontTest, APresentFontIsLeftAlone) {
  write_state(machine_with_fonts({{kOpenSansValue, "anything.ttf"}}));
  std::ofstream(font_file()) << "not replaced";
  const json before = state();
  install_open_sans_font(*machine);
  EXPECT_EQ(state(), before);
  EXPECT_EQ(font_bytes(), "not replaced");
  EXPECT_EQ(log.count("Open Sans (TrueType) font exists, no need to install"), 1u);
}

TEST_F(FontTest, AMissingValueOrFileIsWrittenAgain) {
  for (const bool with_value : {false, true}) {
    SCOPED_TRACE(with_value);
    std::filesystem::remove(font_file());
    write_state(machine_with_fonts(with_value ? json{{kOpenSansValue, "OpenSans-Regular.ttf"}} : json::object()));
    install_open_sans_font(*machine);
    const auto font = resources::find(150u);
    EXPECT_EQ(font_bytes(), std::string(reinterpret_cast<const char*>(font.data()), font.size()));
    EXPECT_EQ(state()["registry"][std::string("HKLM\\") + kFontsKey][kOpenSansValue], "OpenSans-Regular.ttf");
  }
  EXPECT_EQ(log.count("Successfully installed Open Sans (TrueType) font"), 2u);
}

TEST_F(FontTest, AReadOnlyKeyLogsTheFailureAndAMissingKeyNothing) {
  write_state(machine_with_fonts(json::object(), true));
  install_open_sans_font(*machine);
  EXPECT_EQ(log.count("Failed to install Open Sans (TrueType) font"), 1u);
  EXPECT_FALSE(state()["registry"][std::string("HKLM\\") + kFontsKey].contains(kOpenSansValue));

  // Without the key nothing is tried.
  std::filesystem::remove(font_file());
  write_state({{"volumes", json::array({{{"folder", "c"}, {"mount_paths", {"C:\\"}}}})}});
  install_open_sans_font(*machine);
  EXPECT_EQ(log.count("Installing Open Sans"), 1u);
  EXPECT_FALSE(std::filesystem::exists(font_file()));
}

using DisplayTest = SimMachineTest;

json mode(uint32_t width, uint32_t height, int32_t result = 0) {
  json m = {{"width", width}, {"height", height}, {"frequency", 60}};
  if (result != 0) m["change_result"] = result;
  return m;
}

TEST_F(DisplayTest, ASmallDisplayTakesTheFirstLargeEnoughModeThatApplies) {
  struct Case {
    const char* name;
    json current;
    json modes;
    json expected;
  };
  const Case cases[] = {
      {"no larger mode", mode(800, 600), json::array({mode(640, 480), mode(800, 600), mode(1024, 600)}),
       mode(800, 600)},
      {"first large one", mode(800, 600), json::array({mode(800, 600), mode(1024, 768), mode(1280, 1024)}),
       mode(1024, 768)},
      {"failing one skipped", mode(800, 600), json::array({mode(1024, 768, -2), mode(1280, 800)}), mode(1280, 800)},
      {"large enough already", mode(1024, 768), json::array({mode(1920, 1080)}), mode(1024, 768)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_state({{"display", {{"current", c.current}, {"modes", c.modes}}}});
    fix_display_resolution(*machine);
    EXPECT_EQ(state()["display"]["current"], c.expected);
  }
  EXPECT_EQ(log.count("Current display mode is 800x600 60Hz"), 3u);
  EXPECT_EQ(log.count("An error -2 has occured while trying to change display resolution to 1024x768 60Hz"), 1u);
}

using UiLanguageOnMachineTest = SimMachineTest;

TEST_F(UiLanguageOnMachineTest, StartUpAndChangesWriteTheMachinesLanguageState) {
  UiQueue queue;
  std::vector<std::u16string> errors;
  struct Case {
    LangId user_default;
    LangId language;
    const char* list;
  };
  for (const Case c : {Case{1029, 9, "9"}, Case{3082, 3082, ""}}) {
    SCOPED_TRACE(c.user_default);
    write_state({{"ui_language", {{"user_default", c.user_default}}}});
    MachineUiLanguagePlatform platform(*machine, queue, [&](const std::u16string& text) { errors.push_back(text); });
    UiLanguage language(platform);
    language.start(user_default_langid(*machine));
    EXPECT_EQ(language.get(), c.language);
    EXPECT_EQ(machine->process_preferred_ui_languages(), c.list);
  }

  write_state({{"ui_language", {{"user_default", 1033}}}});
  MachineUiLanguagePlatform platform(*machine, queue, [&](const std::u16string& text) { errors.push_back(text); });
  UiLanguage language(platform);
  language.start(user_default_langid(*machine));
  language.set(1041);
  EXPECT_EQ(machine->process_preferred_ui_languages(), "411");
  EXPECT_EQ(machine->thread_ui_language(), 1041u);
  language.set(1029);
  EXPECT_EQ(machine->process_preferred_ui_languages(), "411");
  ASSERT_EQ(errors.size(), 1u);
  // In the language then current.
  EXPECT_EQ(errors[0], load_localized_string(kErrorSettingLanguage, u"", 1041));
}

TEST(SplashTest, GoesAtCloseOrWhenItsTimeIsUp) {
  virel::FakeClock clock;
  UiQueue queue(clock);
  PageHost host(queue, {});
  Splash splash(host);
  EXPECT_FALSE(splash.show(std::chrono::seconds(60), 2084)); // not enabled yet
  splash.enable();
  ASSERT_TRUE(splash.show(std::chrono::seconds(60), 2084));
  EXPECT_FALSE(splash.show(std::chrono::seconds(60), 2084)); // one at a time
  EXPECT_TRUE(host.splash_shown());
  // The shell shows the pages' image of that id, which the program carries.
  EXPECT_EQ(host.splash_bitmap(), 2084u);
  const auto bitmap = serve_page_resource("/res/2084");
  ASSERT_TRUE(bitmap.has_value());
  EXPECT_EQ(bitmap->content_type.rfind("image/", 0), 0u) << bitmap->content_type;
  splash.close();
  EXPECT_FALSE(host.splash_shown());

  ASSERT_TRUE(splash.show(std::chrono::seconds(60), 2084));
  clock.advance(std::chrono::seconds(59));
  EXPECT_FALSE(queue.run_until([&] { return !host.splash_shown(); }, clock.steady_now()));
  clock.advance(std::chrono::seconds(1));
  EXPECT_TRUE(queue.run_until([&] { return !host.splash_shown(); }, clock.steady_now()));
  EXPECT_FALSE(splash.shown());
}

} // namespace
} // namespace vrui::pages
