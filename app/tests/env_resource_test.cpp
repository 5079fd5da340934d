/*
 * Checks how the program finds its server endpoints and how a copy with other endpoints is made.
 * The JSON that names them is read from a trailer at the end of an executable or, where the file
 * has none, from built-in bytes; default hosts apply when neither gives a value. Most reading
 * tests pass a path that does not exist, so the built-in bytes alone decide, while the copy tests
 * append real trailers to a system program and read them back.
 */
#include "app/env_resource.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/tests/app_test_support.h"
#include "resources/resources.h"

namespace virel {
namespace {

using testing::LogCapture;
using testing::read_whole_file;
using testing::TempFolder;

// A source whose executable carries no trailer and whose built-in resource
// is the given JSON and its zero byte.
struct BuiltIn {
  explicit BuiltIn(std::string json) : bytes(std::move(json)) { bytes.push_back('\0'); }
  // The result points into bytes, so this object must outlive it and bytes must not change
  // meanwhile.
  EnvSource source() const {
    return EnvSource{"/nonexistent/dxq-test", {reinterpret_cast<const std::byte*>(bytes.data()), bytes.size()}};
  }
  std::string bytes;
};

int run(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ReplaceFirstTest, ChangesTheArgumentAndReturnsACopy) {
  struct Case {
    std::string text, pattern, replacement, expected;
  };
  // Only the first match changes, so a-b-b becomes a-c-b, and the match need not be at the start
  // of the text, as the case with the leading x shows.
  for (const Case& c : {Case{"https://h", "https://", "", "h"}, Case{"a-b-b", "b", "c", "a-c-b"},
                        Case{"abc", "x", "y", "abc"}, Case{"xhttp://h", "http://", "", "xh"}, Case{"", "a", "b", ""}}) {
    SCOPED_TRACE(c.text);
    std::string text = c.text;
    EXPECT_EQ(replace_first(text, c.pattern, c.replacement), c.expected);
    EXPECT_EQ(text, c.expected);
  }
}

TEST(EnvResourceTest, AgentServerUrlIsTheBareHost) {
  struct Case {
    std::string url, host;
  };
  // Only the scheme goes: h.example:8080/x keeps its port and path.
  for (const Case& c : {Case{"https://h", "h"}, Case{"http://h", "h"}, Case{"h", "h"},
                        Case{"https://h.example:8080/x", "h.example:8080/x"}}) {
    SCOPED_TRACE(c.url);
    LogCapture log;
    BuiltIn env(R"({"agent_server_url":")" + c.url + R"("})");
    EXPECT_EQ(get_agent_server_url(env.source()), c.host);
    EXPECT_TRUE(log.contains("Using Pemvo Server from executable: " + c.host));
  }
}

TEST(EnvResourceTest, GrpcServerUrlIsHostAndPort) {
  struct Case {
    std::string url;
    std::string host;
    uint16_t port;
  };
  // Blanks after the colon are skipped and reading stops at the first character that is no digit,
  // so h:443x gives 443. The log line shows the text as written, not the parsed pair.
  for (const Case& c : {Case{"h:8443", "h", 8443}, Case{"h: 8443", "h", 8443}, Case{"h:443x", "h", 443},
                        Case{"g.example:1", "g.example", 1}}) {
    SCOPED_TRACE(c.url);
    LogCapture log;
    BuiltIn env(R"({"grpc_server_url":")" + c.url + R"("})");
    const GrpcEndpoint endpoint = get_grpc_server_url(env.source());
    EXPECT_EQ(endpoint.host, c.host);
    EXPECT_EQ(endpoint.port, c.port);
    EXPECT_TRUE(log.contains("Using gRPC Server from executable: " + c.url));
  }
}

TEST(EnvResourceTest, ABrokenResourceIsABuildError) {
  // In turn: no colon, no leading digit, one below and one above the range 1 to 65535, and a
  // number too big for 32 bits. A bad port throws and does not fall back to the default.
  for (const std::string json :
       {R"({"grpc_server_url":"h"})", R"({"grpc_server_url":"h:x1"})", R"({"grpc_server_url":"h:0"})",
        R"({"grpc_server_url":"h:65536"})", R"({"grpc_server_url":"h:99999999999"})"}) {
    SCOPED_TRACE(json);
    BuiltIn env(json);
    EXPECT_ANY_THROW(get_grpc_server_url(env.source()));
  }
  // A number where a string belongs, an array where an object belongs, and JSON that breaks off.
  for (const std::string json : {R"({"agent_server_url":5})", R"(["https://h"])", R"({"agent_server_url":)"}) {
    SCOPED_TRACE(json);
    BuiltIn env(json);
    EXPECT_ANY_THROW(get_agent_server_url(env.source()));
  }
}

TEST(EnvResourceTest, WithoutAResourceTheDefaultsApply) {
  LogCapture log;
  // Neither a file to read nor built-in bytes, which gives a null JSON value rather than an
  // exception.
  const EnvSource none{"/nonexistent/dxq-test", {}};
  EXPECT_TRUE(read_env_resource(none).is_null());
  EXPECT_EQ(get_agent_server_url(none), resources::kDefaultRestHost);
  const GrpcEndpoint grpc = get_grpc_server_url(none);
  EXPECT_EQ(grpc.host, resources::kDefaultGrpcHost);
  EXPECT_EQ(grpc.port, 443);
  EXPECT_TRUE(log.contains("Error attempting to retrieve environment params"));
  EXPECT_TRUE(log.contains("Using default Pemvo Server: " + std::string(resources::kDefaultRestHost)));
  EXPECT_TRUE(log.contains("Using default gRPC Server: " + std::string(resources::kDefaultGrpcHost)));
}

TEST(EnvResourceTest, EmptyMembersGiveTheDefaults) {
  BuiltIn env(R"({"agent_server_url":"","other":1})");
  EXPECT_EQ(get_agent_server_url(env.source()), resources::kDefaultRestHost);
  EXPECT_EQ(get_grpc_server_url(env.source()).port, 443);
}

TEST(EnvResourceTest, TheBuiltInResourceNamesTheBuildsHosts) {
  // The embedded JSON and the constants state the same hosts in two places, so a change to one
  // must be made to the other or this test fails.
  const EnvSource built_in{"/nonexistent/dxq-test", resources::find(resources::kEnvironment)};
  EXPECT_EQ(get_agent_server_url(built_in), resources::kDefaultRestHost);
  const GrpcEndpoint grpc = get_grpc_server_url(built_in);
  EXPECT_EQ(grpc.host, resources::kDefaultGrpcHost);
  EXPECT_EQ(grpc.port, 443);
}

class EnvCopyTest : public ::testing::Test {
protected:
  // A real ELF program under another name, as the running file.
  void SetUp() override {
    source_ = folder_ / "dxq-source";
    std::filesystem::copy_file("/usr/bin/true", source_);
    image_ = read_whole_file(source_);
  }
  std::filesystem::path target() const { return folder_ / "dxq"; }

  TempFolder folder_{"dxq-env-copy-"};
  std::filesystem::path source_;
  std::string image_;
};

TEST_F(EnvCopyTest, ACopyCarriesOneTrailerThatElfToolsStillRead) {
  ASSERT_TRUE(rewrite_env_resource(source_, R"({"agent_server_url":"https://one"})"));
  EXPECT_EQ(read_env_trailer(target()), R"({"agent_server_url":"https://one"})");
  EXPECT_EQ(read_env_trailer(source_), std::nullopt);
  EXPECT_EQ(std::filesystem::status(target()).permissions(), std::filesystem::status(source_).permissions());

  // A copy of the copy: the first trailer is dropped, not stacked.
  const std::filesystem::path second = folder_ / "dxq-second";
  // The rename frees the name dxq, where the next copy goes, and gives the source a name that a
  // rewrite accepts.
  std::filesystem::rename(target(), second);
  ASSERT_TRUE(rewrite_env_resource(second, R"({"agent_server_url":"https://two"})"));
  EXPECT_EQ(read_env_trailer(target()), R"({"agent_server_url":"https://two"})");
  const std::string copy = read_whole_file(target());
  EXPECT_EQ(copy.substr(0, image_.size()), image_);
  // The file is the image, the JSON, one byte and 16 more. This JSON has 34 characters, so the
  // copy is 51 bytes longer than the image; a stacked trailer would make it longer still.
  EXPECT_EQ(copy.size(), image_.size() + std::string(R"({"agent_server_url":"https://two"})").size() + 1 + 16);
  EXPECT_EQ(copy.find("https://one"), std::string::npos);

  EXPECT_EQ(run("readelf -h " + target().string() + " >/dev/null"), 0);
  EXPECT_EQ(run(target().string()), 0) << "the copy still runs";
  // With no built-in bytes, the host can only come from the trailer.
  const EnvSource from_copy{target(), {}};
  EXPECT_EQ(get_agent_server_url(from_copy), "two");
}

TEST_F(EnvCopyTest, TheFileNamedDxqIsNeverRewritten) {
  LogCapture log;
  std::filesystem::rename(source_, target());
  EXPECT_FALSE(rewrite_env_resource(target(), "{}"));
  EXPECT_TRUE(log.contains("Invalid filename, please rename the executable."));
  EXPECT_EQ(read_whole_file(target()), image_);
  // A single entry means that the refusal left no partial or temporary file behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder_.path()), {}), 1);
}

TEST_F(EnvCopyTest, AnExistingTargetStaysByteIdentical) {
  LogCapture log;
  const std::filesystem::path before = folder_ / "before";
  std::ofstream(target()) << "an earlier copy";
  std::filesystem::copy_file(target(), before);
  // True does not mean that a copy was made: a failed copy is only logged, while false is the
  // answer to a refused file name.
  EXPECT_TRUE(rewrite_env_resource(source_, R"({"agent_server_url":"https://x"})"));
  EXPECT_EQ(run("cmp -s " + target().string() + " " + before.string()), 0);
  EXPECT_TRUE(log.contains("Failed to copy " + source_.string() + " to " + target().string() + " error "));
}

TEST_F(EnvCopyTest, ALinkWhereTheTargetGoesIsNotFollowed) {
  const std::filesystem::path elsewhere = folder_ / "elsewhere";
  std::ofstream(elsewhere) << "untouched";
  std::filesystem::create_symlink(elsewhere, target());
  EXPECT_TRUE(rewrite_env_resource(source_, "{}"));
  EXPECT_EQ(read_whole_file(elsewhere), "untouched");
}

TEST(GrpcPortTest, OnlyPortsOneToMaxParse) {
  struct Case {
    std::string url;
    std::optional<uint16_t> port;
  };
  // 65535 is the last port accepted; 0 and 65536 lie just outside. A bad port gives an empty
  // optional here, while get_grpc_server_url throws for it.
  for (const Case& c : {Case{"h:443", 443}, Case{"h: 8443", 8443}, Case{"h:65535", 65535}, Case{"h:0", {}},
                        Case{"h:65536", {}}, Case{"h", {}}, Case{"h:", {}}, Case{"h:-1", {}}, Case{"", {}}}) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(parse_grpc_port(c.url), c.port);
  }
}

} // namespace
} // namespace virel
