// The page's texts made from the service's records, by table.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ui/localized_strings.h"
#include "pages/download/download_image.h"

namespace vrui::pages {
namespace {

TEST(DownloadTextsTest, PlanSuffixesFollowTheDestinationExactly) {
  const std::pair<const char*, const char*> cases[] = {
      {"LOCAL", " (L)"}, {"CLOUD", " (C)"}, {"HYBRID", " (H)"}, {"", " (H)"}, {"local", " (H)"}, {"CLOUD ", " (H)"},
  };
  for (const auto& [destination, suffix] : cases)
    EXPECT_EQ(plan_destination_suffix(destination), suffix) << destination;
}

TEST(DownloadTextsTest, VolumeElementIdsKeepOnlyTheVolumeName) {
  const std::pair<const char*, const char*> cases[] = {
      {R"(\\?\Volume{1a2b})", "Volume{1a2b}"},
      {R"(\\?\Volume{1a2b}\)", "Volume{1a2b}"}, // as discovery writes it
      {"Volume{1a2b}", "Volume{1a2b}"},
      {R"(\\?\GLOBALROOT\Device\HarddiskVolume3)", "HarddiskVolume3"},
  };
  for (const auto& [id, element] : cases) EXPECT_EQ(volume_element_id(id), element) << id;
}

TEST(DownloadTextsTest, DiskAndVolumeTextsPrintSizesAsThePreviewShowsThem) {
  virel::StorageDisk disk;
  disk.disk_number = 0;
  disk.style = 1;
  disk.size = 500'107'862'016ull;
  EXPECT_EQ(disk_preview_text("Disk", disk), "Disk0 (GPT) 465.7617416381836 GiB");
  disk.disk_number = 3;
  disk.style = 0;
  disk.size = 256ull << 30;
  EXPECT_EQ(disk_preview_text("Disk", disk), "Disk3 (MBR) 256 GiB");
  disk.size = 1'048'575;
  EXPECT_EQ(disk_preview_text("Disk", disk), "Disk3 (MBR) 1023.9990234375 KiB");

  virel::StorageDiskVolume volume;
  volume.name = "C:\\";
  volume.label_wide = u"<b>";
  volume.file_system = "NTFS";
  volume.size = 104'857'600;
  EXPECT_EQ(volume_preview_text(volume), to_html_char_refs(std::string_view("C:")) + " &#60;&#98;&#62; (" +
                                             to_html_char_refs(std::string_view("NTFS")) + " | 100.000 MiB)");
}

TEST(DownloadTextsTest, TheSelectionGivesEachTickedVolumesGuid) {
  using nlohmann::json;
  const std::pair<json, std::vector<std::string>> cases[] = {
      {json::parse(R"({"disk_0":["Volume{a}","VOLUME{b}"],"disk_1":["volume{c}"]})"), {"{a}", "{b}", "{c}"}},
      {json::parse(R"({"disk_0":[]})"), {}},
      {json::parse(R"({"disk_0":[1, null, "Volume{a}"]})"), {"{a}"}}, // not texts: skipped
      {json::parse(R"({"disk_0":"Volume{a}"})"), {}},
      {json::parse(R"([1])"), {}},
  };
  for (const auto& [selection, guids] : cases) EXPECT_EQ(selected_volume_guids(selection), guids) << selection.dump();
}

} // namespace
} // namespace vrui::pages
