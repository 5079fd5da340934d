#include "resources/resources.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace resources {
namespace {

std::string read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

std::string as_text(std::span<const std::byte> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

TEST(ResourcesTest, CarriesTheBuildsFilesByteForByte) {
  struct Case {
    std::string_view name;
    const char* source;
  };
  for (const Case& c : {Case{kFipsModule, DXQ_FIPS_MODULE_PATH}, Case{kOpensslProgram, DXQ_OPENSSL_PROGRAM_PATH}}) {
    SCOPED_TRACE(std::string(c.name));
    const std::string expected = read_file(c.source);
    ASSERT_FALSE(expected.empty()) << c.source;
    std::span<const std::byte> bytes = find(c.name);
    EXPECT_EQ(bytes.size(), expected.size());
    EXPECT_TRUE(as_text(bytes) == expected);
  }
}

TEST(ResourcesTest, UnknownNameIsEmpty) {
  EXPECT_TRUE(find("fips.dll").empty());
  EXPECT_TRUE(find("").empty());
  EXPECT_TRUE(find("fips.so ").empty());
}

TEST(ResourcesTest, EnvironmentIsTheBuildsHostsEndedByOneZero) {
  const std::string text = as_text(find(kEnvironment));
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\0');
  EXPECT_EQ(text.find('\0'), text.size() - 1);
  EXPECT_EQ(text.substr(0, text.size() - 1), "{\"agent_server_url\":\"https://" + std::string(kDefaultRestHost) +
                                                 "\",\"grpc_server_url\":\"" + std::string(kDefaultGrpcHost) +
                                                 ":443\"}");
}

TEST(ResourcesTest, CarriesEveryLicenceDocumentByNumber) {
  std::vector<unsigned> ids;
  for (unsigned id = 151; id <= 174; ++id) ids.push_back(id);
  for (unsigned id : {192u, 193u, 198u, 199u}) ids.push_back(id);
  for (unsigned id : ids) {
    SCOPED_TRACE(id);
    const std::string text = as_text(find(id));
    EXPECT_EQ(text.rfind("<!DOCTYPE html>", 0), 0u);
    // Odd numbers are the product's licence, even ones the driver kit's, but
    // for the two French-Canadian and Japanese pairs, which start on an even one.
    const bool product = (id < 192) ? (id % 2 == 1) : (id % 2 == 0);
    EXPECT_NE(text.find(product ? R"(<meta name="dxq-licence" content="product">)"
                                : R"(<meta name="dxq-licence" content="driver-kit">)"),
              std::string::npos);
    // The driver kit's licence says that its terms are the kit's own.
    EXPECT_EQ(text.find(R"(<p class="kit-notice">)") != std::string::npos, !product);
  }
  EXPECT_TRUE(find(149u).empty());
  EXPECT_TRUE(find(175u).empty());
}

TEST(ResourcesTest, CarriesThePagesFontAsResource150) {
  const std::string font = as_text(find(150u));
  std::ifstream file("/usr/share/fonts/truetype/open-sans/OpenSans-Regular.ttf", std::ios::binary);
  ASSERT_TRUE(file) << "fonts-open-sans is not installed (scripts/setup installs it)";
  const std::string debian((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The TrueType version tag, and Debian's file byte for byte.
  EXPECT_EQ(font.substr(0, 4), std::string("\0\1\0\0", 4));
  EXPECT_TRUE(font == debian);
}

TEST(ResourcesTest, CarriesThePageHostsShellShimAndStyles) {
  for (const char* name : {"ui/shell.html", "ui/shell.js", "ui/shim.js", "ui/shell.css", "ui/pages.css"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(find(name).empty());
  }
  // No inline script or style: the policy allows only the program's own files.
  const std::string shell = as_text(find("ui/shell.html"));
  EXPECT_EQ(shell.find("<script>"), std::string::npos);
  EXPECT_EQ(shell.find("<style"), std::string::npos);
  EXPECT_EQ(shell.find(" style="), std::string::npos);
}

// The carried pages are their sources with each include line replaced by
// the part it names, whole, and the parts are not carried by themselves.
TEST(ResourcesTest, CarriesEachPageWithItsIncludedPartsInPlace) {
  const std::filesystem::path pages = std::filesystem::path(DXQ_SOURCE_DIR) / "resources/pages";
  const std::string directive = "<!--#include ";
  int including = 0;
  for (const auto& entry : std::filesystem::directory_iterator(pages)) {
    if (entry.path().extension() != ".html") continue;
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    std::istringstream source(read_file(entry.path().string()));
    std::string expected;
    bool includes = false;
    for (std::string line; std::getline(source, line);) {
      if (line.rfind(directive, 0) == 0 && line.size() > directive.size() + 3 &&
          line.compare(line.size() - 3, 3, "-->") == 0) {
        const std::string part = line.substr(directive.size(), line.size() - directive.size() - 3);
        const std::string text = read_file((pages / "parts" / part).string());
        ASSERT_FALSE(text.empty()) << part;
        expected += text;
        includes = true;
      } else {
        expected += line + (source.eof() ? "" : "\n");
      }
    }
    including += includes ? 1 : 0;
    const std::string carried = as_text(find("pages/" + name));
    EXPECT_EQ(carried.find(directive), std::string::npos);
    EXPECT_TRUE(carried == expected);
  }
  EXPECT_GT(including, 0);
  for (const auto& entry : std::filesystem::directory_iterator(pages / "parts")) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(find("pages/" + name).empty()) << name;
    EXPECT_TRUE(find("pages/parts/" + name).empty()) << name;
  }
}

TEST(ResourcesTest, EmbeddedOpensslProgramRuns) {
  // Under the test process's run folder, which goes with whatever is left
  // in it (TempFolder sits in platform/, beside this folder, not below it).
  std::string folder = (std::filesystem::temp_directory_path() / "dxq-resources-XXXXXX").string();
  ASSERT_NE(::mkdtemp(folder.data()), nullptr);
  const std::string program = folder + "/openssl";
  {
    std::span<const std::byte> bytes = find(kOpensslProgram);
    std::ofstream(program, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  ASSERT_EQ(::chmod(program.c_str(), 0700), 0);
  std::string output;
  if (FILE* pipe = ::popen((program + " version").c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    EXPECT_EQ(::pclose(pipe), 0);
  }
  std::filesystem::remove_all(folder);
  EXPECT_EQ(output.rfind("OpenSSL 3.", 0), 0u) << output;
}

} // namespace
} // namespace resources
