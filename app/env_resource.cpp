/*
 * Finds the JSON that names the REST and gRPC endpoints, in a trailer at the end of the executable
 * or else in the built-in resource, and writes a copy of the executable with a new trailer. Both
 * URL getters go through read_env_resource and member_text. Reading and rewriting share
 * read_trailer, so the bytes that rewrite_env_resource appends must match what read_trailer takes
 * apart. A tail that does not fit the layout counts as no trailer, whereas a text that was found
 * but does not parse raises.
 */
#include "app/env_resource.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "common/errors.h"
#include "common/logging.h"
#include "common/unique_fd.h"
#include "resources/resources.h"

namespace virel {
namespace {

constexpr size_t kLengthSize = 8;
constexpr size_t kTrailerTail = kLengthSize + 8; // the length and the marker
// A trailer is a few hundred bytes; anything far larger is no trailer of ours.
constexpr uint64_t kMaxTrailerJson = 1 << 20;
// ERROR_RESOURCE_TYPE_NOT_FOUND: what the system reports for a file that
// carries no such resource.
constexpr int32_t kResourceTypeNotFound = 1813;

// Reads exactly size bytes or fails: short reads are continued, interrupted ones repeated, and an
// end of file before the last byte gives false. pread leaves the descriptor's own position alone,
// so callers can read in any order.
bool read_at(int fd, void* buffer, size_t size, off_t offset) {
  auto* out = static_cast<char*>(buffer);
  while (size > 0) {
    const ssize_t n = ::pread(fd, out, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

struct Trailer {
  uint64_t image_size = 0; // the bytes before the trailer
  std::optional<std::string> json;
};

// The trailer of an open file; image_size is the whole file when there is none.
bool read_trailer(int fd, Trailer& trailer) {
  struct stat status {};
  // False is kept for failures to read. Whatever merely does not look like a trailer returns true
  // with json unset.
  if (::fstat(fd, &status) != 0) return false;
  const auto size = static_cast<uint64_t>(status.st_size);
  trailer.image_size = size;
  if (size < kTrailerTail) return true;
  std::array<char, kTrailerTail> tail{};
  if (!read_at(fd, tail.data(), tail.size(), static_cast<off_t>(size - kTrailerTail))) return false;
  // The first eight bytes of the tail are the length, the last eight the marker.
  if (std::string_view(tail.data() + kLengthSize, 8) != kEnvTrailerMarker) return true;
  uint64_t length = 0;
  // The cast to unsigned char matters: where char is signed, a byte of 0x80 or more would
  // otherwise be sign-extended and spoil the higher bytes.
  for (size_t i = 0; i < kLengthSize; ++i) length |= uint64_t{static_cast<unsigned char>(tail[i])} << (8 * i);
  // Checked before the string is allocated, so a damaged length cannot ask for a huge buffer. The
  // last test also keeps start below from wrapping under zero.
  if (length == 0 || length > kMaxTrailerJson || length > size - kTrailerTail) return true;
  std::string text(length, '\0');
  // For the JSON "{}" the length is 3 with its zero byte. Behind an image of 1000 bytes the file
  // has 1000 + 3 + 16 = 1019 bytes, and start is 1019 - 16 - 3 = 1000, the end of the image.
  const uint64_t start = size - kTrailerTail - length;
  if (!read_at(fd, text.data(), text.size(), static_cast<off_t>(start))) return false;
  if (text.back() != '\0') return true;
  text.pop_back();
  // Set only after every check has passed, so a rejected trailer still counts as part of the
  // image.
  trailer.image_size = start;
  trailer.json = std::move(text);
  return true;
}

// A span without a zero byte is taken whole.
std::string up_to_zero(std::span<const std::byte> bytes) {
  std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const size_t zero = text.find('\0');
  if (zero != std::string::npos) text.resize(zero);
  return text;
}

// No resource, a missing member and an empty member all give the empty text, which is what makes
// the getters use their defaults.
std::string member_text(const nlohmann::json& env, const char* name) {
  if (env.is_null()) return {};
  // A resource that is JSON but no object, or a member that is no text, is
  // a build error: at() and get<> raise.
  if (!env.is_object()) throw std::invalid_argument("the environment resource is no JSON object");
  auto found = env.find(name);
  if (found == env.end()) return {};
  return found->get<std::string>();
}

std::optional<int> leading_integer(const std::string& text) {
  try {
    // std::stoi skips leading blanks and stops at the first character that is no digit, so "443/x"
    // gives 443. No number and a number too large for int both end in the handler.
    return std::stoi(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

} // namespace

// The link leads to the running file even after that file was renamed.
EnvSource running_env_source() { return EnvSource{"/proc/self/exe", resources::find(resources::kEnvironment)}; }

std::string replace_first(std::string& text, std::string_view pattern, std::string_view replacement) {
  const size_t at = text.find(pattern);
  if (at != std::string::npos) text.replace(at, pattern.size(), replacement);
  return text;
}

std::optional<std::string> read_env_trailer(const std::filesystem::path& file) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  Trailer trailer;
  if (!read_trailer(fd.get(), trailer)) return std::nullopt;
  return trailer.json;
}

nlohmann::json read_env_resource(const EnvSource& source) {
  std::string text;
  // A trailer wins even when its text is not valid JSON: the parse below then raises, and the
  // built-in resource is not tried.
  if (std::optional<std::string> trailer = read_env_trailer(source.executable)) {
    text = std::move(*trailer);
  } else if (!source.built_in.empty()) {
    text = up_to_zero(source.built_in);
  } else {
    log_error("Error attempting to retrieve environment params {}", win_error_text(kResourceTypeNotFound));
    // Becomes a JSON null, which member_text turns into the empty text.
    return nullptr;
  }
  log_info("Found resource: {}", text);
  return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/true, /*ignore_comments=*/false);
}

std::string get_agent_server_url(const EnvSource& source) {
  std::string url = member_text(read_env_resource(source), "agent_server_url");
  if (!url.empty()) {
    replace_first(url, "https://", "");
    replace_first(url, "http://", "");
    log_info("Using Pemvo Server from executable: {}", url);
    return url;
  }
  const std::string host(resources::kDefaultRestHost);
  log_info("Using default Pemvo Server: {}", host);
  return host;
}

std::optional<uint16_t> parse_grpc_port(const std::string& url) {
  const size_t colon = url.find(':');
  const std::string port_text = colon == std::string::npos ? url : url.substr(colon + 1);
  const std::optional<int> port = leading_integer(port_text);
  // The range is tested before the cast, as 65979 would otherwise wrap to 443.
  if (!port || *port < 1 || *port > 65535) return std::nullopt;
  return static_cast<uint16_t>(*port);
}

GrpcEndpoint get_grpc_server_url(const EnvSource& source) {
  const std::string url = member_text(read_env_resource(source), "grpc_server_url");
  if (!url.empty()) {
    log_info("Using gRPC Server from executable: {}", url);
    const size_t colon = url.find(':');
    const std::string port_text = colon == std::string::npos ? url : url.substr(colon + 1);
    // std::stoi's own errors for a text without a number; a number that no
    // port can be is the same kind of build error.
    const int port = std::stoi(port_text);
    if (port < 1 || port > 65535) throw std::out_of_range("gRPC server port out of range: " + port_text);
    return GrpcEndpoint{static_cast<uint16_t>(port), url.substr(0, colon)};
  }
  const std::string host(resources::kDefaultGrpcHost);
  log_info("Using default gRPC Server: {}", host);
  return GrpcEndpoint{443, host};
}

bool rewrite_env_resource(const std::filesystem::path& executable_path, const std::string& json_text) {
  log_info("Updating environment setup.");
  // Source and target share a folder, so a file of this name would be its own target.
  if (executable_path.filename() == kEnvCopyFileName) {
    log_error("Invalid filename, please rename the executable.");
    return false;
  }
  const std::filesystem::path target = executable_path.parent_path() / kEnvCopyFileName;
  log_info("Renaming {} : {}", executable_path.string(), target.string());

  auto copy_failed = [&](int error) {
    log_error("Failed to copy {} to {} error {}", executable_path.string(), target.string(),
              std::generic_category().message(error));
    return true;
  };
  UniqueFd source(::open(executable_path.c_str(), O_RDONLY | O_CLOEXEC));
  // errno is passed on at once, before logging can change it.
  if (source.get() < 0) return copy_failed(errno);
  struct stat status {};
  if (::fstat(source.get(), &status) != 0) return copy_failed(errno);
  Trailer trailer;
  // Finds where the image ends, so that copying a copy replaces its trailer instead of adding a
  // second one.
  if (!read_trailer(source.get(), trailer)) return copy_failed(EIO);
  // O_EXCL: an existing target, or a link planted where it goes, stays as it
  // is and the copy fails.
  UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, status.st_mode & 07777));
  if (out.get() < 0) return copy_failed(errno);
  log_info("Copy {} : {}", executable_path.string(), target.string());

  // From here on the target is this call's own file, so a failure may delete it. Before the
  // exclusive open succeeded, the name could belong to another file.
  auto fail_and_remove = [&](int error) {
    ::close(out.release());
    ::unlink(target.c_str());
    return copy_failed(error);
  };
  std::array<char, 1 << 16> buffer{};
  uint64_t offset = 0;
  while (offset < trailer.image_size) {
    // The last piece is shorter: 150000 bytes are copied as 65536, 65536 and 18928.
    const size_t chunk = static_cast<size_t>(std::min<uint64_t>(buffer.size(), trailer.image_size - offset));
    if (!read_at(source.get(), buffer.data(), chunk, static_cast<off_t>(offset))) return fail_and_remove(EIO);
    if (const int error = write_all(out.get(), buffer.data(), chunk)) return fail_and_remove(error);
    offset += chunk;
  }

  std::string appended = json_text;
  appended.push_back('\0');
  // Counts the zero byte, which read_trailer expects as the last byte of the text.
  const uint64_t length = appended.size();
  // Lowest byte first: 300 is written as 2C 01 and six zero bytes.
  for (size_t i = 0; i < kLengthSize; ++i) appended.push_back(static_cast<char>((length >> (8 * i)) & 0xff));
  appended.append(kEnvTrailerMarker);
  int error = write_all(out.get(), appended.data(), appended.size());
  if (error == 0 && ::fsync(out.get()) != 0) error = errno;
  if (error != 0) {
    log_error("failed to UpdateResource. {}", std::generic_category().message(error));
  }
  // Permission bits as the source has them, whatever the umask took away.
  if (::fchmod(out.get(), status.st_mode & 0777) != 0) {
    log_warning("unable to set the mode of {}: {}", target.string(), std::generic_category().message(errno));
  }
  log_info("Done updating resources.");
  return true;
}

} // namespace virel
