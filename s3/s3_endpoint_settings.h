#pragma once
// Where object-storage connections go: the public S3 domains of the two
// services, the process-wide "s3-fips" label switch of the Amazon host rule,
// and connect-address overrides that send the TCP connection of an endpoint
// elsewhere (tests and the demo point virtual-host names at a server on
// 127.0.0.1). An override changes only the address that is dialled: the Host
// header, the SNI name and the certificate-name check keep the endpoint host.
//
// Configuration keys, read from the Config service when one is registered
// (the defaults apply otherwise):
//   s3.amazon_domain     "amazonaws.com"
//   s3.wasabi_domain     "wasabisys.com"
//   s3.connect_override  "" (none); see S3ConnectOverrides::parse
//
// Everything here may be called from any thread.

#include <cstdint>
#include <string>
#include <vector>

#include "common/settings.h"

namespace virel {

inline constexpr const Setting& kAmazonS3DomainSetting = setting("s3.amazon_domain");
inline constexpr const Setting& kWasabiS3DomainSetting = setting("s3.wasabi_domain");
inline constexpr const Setting& kS3ConnectOverrideSetting = setting("s3.connect_override");

std::string amazon_s3_domain();
std::string wasabi_s3_domain();

// Off from start-up; nothing in the program turns it on. When on, the Amazon
// host rule uses the label "s3-fips" in place of "s3". It does not follow the
// cryptographic library's FIPS mode.
void set_s3_fips_endpoints(bool on) noexcept;
bool s3_fips_endpoints() noexcept;

struct S3ConnectAddress {
  std::string host;
  uint16_t port = 0;

  bool operator==(const S3ConnectAddress&) const = default;
};

// A list of "pattern=address:port" entries separated by commas, tried in
// order; the first whose pattern matches the endpoint wins. A pattern is
// "host:port" where host is a name compared without regard to case,
// "*.suffix" (any host that ends in ".suffix") or "*" (any host):
//   "*.amazonaws.com:443=127.0.0.1:8443,*:443=127.0.0.1:9443"
// Blanks around entries and around "=" are ignored. An IPv6 address is
// written in brackets ("[::1]:8443").
class S3ConnectOverrides {
public:
  S3ConnectOverrides() = default;

  // Throws zuz_error "invalid s3.connect_override entry '<entry>'" for an
  // entry without "=", without a port on either side, with a port that is
  // not a decimal number from 1 to 65535, or with an empty host or address.
  static S3ConnectOverrides parse(const std::string& text);

  // The address to dial for the endpoint: the matching entry's target, else
  // the endpoint itself.
  S3ConnectAddress resolve(const std::string& host, uint16_t port) const;
  bool empty() const noexcept { return entries_.empty(); }

private:
  struct Entry {
    std::string host_pattern; // lower case
    uint16_t port = 0;
    S3ConnectAddress target;
  };
  std::vector<Entry> entries_;
};

// The overrides of "s3.connect_override"; none without a Config service.
// Passes on parse's error for a malformed value.
S3ConnectOverrides load_s3_connect_overrides();

} // namespace virel
