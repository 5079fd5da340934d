#pragma once
// The environment resource: the backend endpoints a copy of the program
// carries. The build carries one (resources::kEnvironment); a copy written
// by "set_agent_env" carries its own as a trailer behind the executable's
// image, which is preferred:
//
//   <executable image> <JSON> <0> <JSON length + 1: 8 bytes, little endian> "DXQPVENV"
//
// The loader never maps bytes beyond the image's program headers, so the
// trailer changes nothing about how the copy runs, and ELF tools still read
// the file.
//
// Failures: what comes from the resource is the build's (or the copy's
// writer's) doing, so a resource that is no JSON object, a member that is no
// text, or a gRPC port that is not 1 to 65535 raises (nlohmann's parse and
// type errors, std::invalid_argument / std::out_of_range): start-up cannot go
// on with such a build. A missing resource is no failure: the defaults apply.
//
// Threads: any; nothing is kept between calls.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace virel {

// The name of the copy that "set_agent_env" writes beside the running file.
inline constexpr std::string_view kEnvCopyFileName = "dxq";
inline constexpr std::string_view kEnvTrailerMarker = "DXQPVENV";

// Where an environment is read from: the executable file (for its trailer)
// and the built-in resource (its JSON and the zero byte).
struct EnvSource {
  std::filesystem::path executable;
  std::span<const std::byte> built_in;
};
// /proc/self/exe and the build's resource.
EnvSource running_env_source();

struct GrpcEndpoint {
  uint16_t port = 0;
  std::string host;
};

// When pattern occurs in text, replaces its first occurrence in text itself;
// returns a copy of text (changed or not).
std::string replace_first(std::string& text, std::string_view pattern, std::string_view replacement);

// The JSON text of the file's trailer (without the zero byte); nullopt when
// the file carries none or cannot be read.
std::optional<std::string> read_env_trailer(const std::filesystem::path& file);
// The parsed resource: the trailer when there is one, else the built-in
// resource; null (after logging "Error attempting to retrieve environment
// params") when neither exists.
nlohmann::json read_env_resource(const EnvSource& source = running_env_source());

// The REST host without its scheme, or the built-in default host.
std::string get_agent_server_url(const EnvSource& source = running_env_source());
// (port, host) of "grpc_server_url" ("host:port"), or (443, the default host).
GrpcEndpoint get_grpc_server_url(const EnvSource& source = running_env_source());

// The port of a "host:port" text read as the gRPC getter reads it (leading
// blanks allowed, trailing characters ignored); nullopt when there is no
// number or it is not 1 to 65535.
std::optional<uint16_t> parse_grpc_port(const std::string& url);

// Writes "dxq" beside executable_path: the executable's image without any
// trailer it carries, then json_text as its trailer. The target is created
// exclusively (an existing one is left as it is). False only when
// executable_path is itself named "dxq"; every other failure is logged and
// gives true, as the command that calls it ends the process either way.
bool rewrite_env_resource(const std::filesystem::path& executable_path, const std::string& json_text);

} // namespace virel
