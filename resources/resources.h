#pragma once
// The files built into the program, as the Windows build carries them as
// resources: the FIPS provider module and the openssl program that installs
// it, the licence documents by number (UTF-8 HTML), the pages' font (150),
// the page host's shell documents ("ui/shell.js", ...) and the environment
// resource (its JSON and the zero byte that ends it). The bytes are part of the executable image, live as long as the
// process and may be read from any thread.

#include <cstddef>
#include <span>
#include <string_view>

namespace resources {

inline constexpr std::string_view kFipsModule = "fips.so";
inline constexpr std::string_view kOpensslProgram = "openssl";
inline constexpr std::string_view kEnvironment = "PV_ENV";

// The deployment's backend hosts, the build's settings behind the built-in
// environment resource.
inline constexpr std::string_view kDefaultRestHost = DXQ_DEFAULT_REST_HOST;
inline constexpr std::string_view kDefaultGrpcHost = DXQ_DEFAULT_GRPC_HOST;
// The running build's version (four dotted numbers), shown on the pages and
// compared with the update server's.
inline constexpr std::string_view kAppVersion = DXQ_APP_VERSION;

// The bytes of the named file; an empty span for a name this build does not
// carry.
std::span<const std::byte> find(std::string_view name) noexcept;
// The numbered resource (a licence document); empty when not carried.
std::span<const std::byte> find(unsigned id) noexcept;

namespace detail {
struct Entry {
  const char* name;
  const std::byte* begin;
  const std::byte* end;
};
// Written by the build (embedded_resources.cpp).
extern const Entry kEntries[];
extern const std::size_t kEntryCount;
} // namespace detail

} // namespace resources
