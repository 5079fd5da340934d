// Endpoint hosts, storage classes and credential sources of the two services,
// and the connect-address overrides of the endpoint settings.

#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "common/config.h"
#include "common/errors.h"
#include "common/service_registry.h"
#include "common/tests/log_capture.h"
#include "s3/s3_endpoint_settings.h"
#include "s3/s3_storage_access.h"

namespace virel {

// Lets GoogleTest print an address in a failure message. It is found by argument-dependent lookup,
// so it has to stay in the type's own namespace and outside the unnamed one below.
void PrintTo(const S3ConnectAddress& address, std::ostream* out) { *out << address.host << ":" << address.port; }

namespace {

// A cache with the process cache's invalidate rule, recording the calls.
class FakeCredentialsCache final : public AwsCredentialsCache {
public:
  // Hands out the held credentials and makes new ones when the held key is empty. The counter
  // rises first, so a new key carries the number of the call that made it: a third call gives
  // AKIDFRESH3.
  AwsCredentials get_credentials() override {
    ++gets;
    if (held.access_key_id.empty()) held = AwsCredentials{"AKIDFRESH" + std::to_string(gets), "secret", "", 0};
    return held;
  }
  void invalidate(const std::string& access_key_id) override {
    invalidated.push_back(access_key_id);
    // Drops the credentials just when the rejected key is the held one, so a late report about an
    // older key can't discard its replacement. The list above records ignored calls too.
    if (held.access_key_id == access_key_id) held = AwsCredentials{};
  }

  AwsCredentials held{"AKIDHELD", "secret", "token", 0};
  int gets = 0;
  std::vector<std::string> invalidated;
};

// One registry level for the test's services, removed again at the end.
class RegistryLevel {
public:
  RegistryLevel() { push_stack(); }
  // Running this in the destructor removes the level even when a failed ASSERT returns early from
  // the test.
  ~RegistryLevel() { destroy_stack(); }
  template <typename T>
  T* add(std::unique_ptr<T> service) {
    // Taken before the move, so the test can still reach the service once the registry owns it. T
    // is the type it is registered under, which may be a base class.
    T* raw = service.get();
    push_service(std::make_unique<Initializer<T>>(std::move(service)));
    return raw;
  }
};

// The whole line that holds the text; "" when none does.
std::string log_line_with(const std::string& log, const std::string& text) {
  const size_t at = log.find(text);
  if (at == std::string::npos) return {};
  const size_t begin = log.rfind('\n', at);
  const size_t start = begin == std::string::npos ? 0 : begin + 1;
  // Searches for the line's end from the match onward. If the log stops without a newline, the
  // count becomes huge and substr cuts it to what is left.
  return log.substr(start, log.find('\n', at) - start);
}

S3Location location(ProviderKind provider, std::string region, std::string bucket) {
  return S3Location{provider, std::move(region), std::move(bucket)};
}

TEST(S3StorageClassTest, Names) {
  const std::vector<std::pair<int32_t, std::string>> valid = {
      {0, "STANDARD"}, {1, "REDUCED_REDUNDANCY"}, {2, "STANDARD_IA"}, {3, "ONEZONE_IA"}, {4, "INTELLIGENT_TIERING"},
      {5, "GLACIER"},  {6, "DEEP_ARCHIVE"},       {7, "OUTPOSTS"},    {8, "GLACIER_IR"},
  };
  testing::LogCapture log;
  for (const auto& [value, name] : valid) EXPECT_EQ(storage_class_name(value), name);
  // Runs before the bad values below, which do write this text.
  EXPECT_EQ(log.text().find("Invalid value"), std::string::npos);

  // 9 is the first number past the table and -1 the last before it. The two extremes check that
  // the range test holds at the ends of int.
  for (int32_t bad : {9, -1, INT_MAX, INT_MIN}) {
    EXPECT_STREQ(storage_class_name(bad), "GLACIER_IR");
    const std::string message = "Invalid value given: " + std::to_string(bad) + ". Returning default value kGlacierIR.";
    // The bad number is part of the message, so each pass finds its own line. If the line were
    // missing, the search in "" would give npos and fail too.
    EXPECT_EQ(log_line_with(log.text(), message).find(" E "), 12u) << log.text();
  }
}

TEST(S3StorageAccessTest, EndpointHostsAndStorageClasses) {
  // Declared before the two access objects, whose providers hold a plain pointer to it, so it is
  // destroyed after them.
  auto cache = std::make_unique<FakeCredentialsCache>();
  AwsS3StorageAccess amazon(std::make_unique<CredentialsCacheToCredentialsProvider>(cache.get()));
  WasabiS3StorageAccess wasabi(std::make_unique<CredentialsCacheToCredentialsProvider>(cache.get()));

  struct Case {
    const S3StorageAccess* access;
    S3Location where;
    const char* host;
  };
  // The host is bucket, "s3", region and domain joined by dots. The second row shows that capitals
  // and an underscore pass through unchanged.
  const Case cases[] = {
      {&amazon, location(ProviderKind::amazon, "us-east-1", "examplebucket"),
       "examplebucket.s3.us-east-1.amazonaws.com"},
      {&amazon, location(ProviderKind::amazon, "eu-central-1", "My.Bucket_x"),
       "My.Bucket_x.s3.eu-central-1.amazonaws.com"},
      {&wasabi, location(ProviderKind::wasabi, "us-east-2", "backups"), "backups.s3.us-east-2.wasabisys.com"},
      {&wasabi, location(ProviderKind::wasabi, "", ""), ".s3..wasabisys.com"}, // joined verbatim, unchecked
  };
  for (const Case& c : cases) EXPECT_EQ(c.access->endpoint_host(c.where), c.host);

  // The switch is global and changes the Amazon host alone. It is turned off again below, or later
  // tests in the process would see the FIPS names; the checks in between are EXPECTs, so that line
  // is reached.
  set_s3_fips_endpoints(true);
  EXPECT_EQ(amazon.endpoint_host(location(ProviderKind::amazon, "us-east-1", "b")),
            "b.s3-fips.us-east-1.amazonaws.com");
  EXPECT_EQ(wasabi.endpoint_host(location(ProviderKind::wasabi, "us-east-1", "b")), "b.s3.us-east-1.wasabisys.com");
  set_s3_fips_endpoints(false);
  EXPECT_EQ(amazon.endpoint_host(location(ProviderKind::amazon, "us-east-1", "b")), "b.s3.us-east-1.amazonaws.com");

  EXPECT_EQ(amazon.block_storage_class(), kGlacierIR);
  EXPECT_EQ(amazon.other_storage_class(), kStandard);
  EXPECT_EQ(wasabi.block_storage_class(), kStandard);
  EXPECT_EQ(wasabi.other_storage_class(), kStandard);

  // The bucket is already in the host name, so the target is the path itself. Escapes such as %2F
  // must not be encoded a second time.
  for (const char* path :
       {"/", "/node/blocks/0f.blk", "/?list-type=2&prefix=a%2Fb&continuation-token=x%2B%3D", "/k?uploads"}) {
    EXPECT_EQ(amazon.request_target(location(ProviderKind::amazon, "r", "b"), path), path);
    EXPECT_EQ(wasabi.request_target(location(ProviderKind::wasabi, "r", "b"), path), path);
  }
}

TEST(S3StorageAccessTest, DomainsComeFromConfiguration) {
  {
    RegistryLevel registry;
    Config* config = registry.add(std::make_unique<Config>(false));
    config->load_yaml("s3: {amazon_domain: s3.test, wasabi_domain: wasabi.test}");
    EXPECT_EQ(AwsS3StorageAccess(nullptr).endpoint_host(location(ProviderKind::amazon, "r", "b")), "b.s3.r.s3.test");
    // Wasabi needs a provider even to build a host name, as its constructor throws on null, while
    // Amazon accepts null.
    auto cache = std::make_unique<FakeCredentialsCache>();
    EXPECT_EQ(WasabiS3StorageAccess(std::make_unique<CredentialsCacheToCredentialsProvider>(cache.get()))
                  .endpoint_host(location(ProviderKind::wasabi, "r", "b")),
              "b.s3.r.wasabi.test");
  }
  // The registry level is gone here, so the built-in domains apply again.
  EXPECT_EQ(amazon_s3_domain(), "amazonaws.com");
  EXPECT_EQ(wasabi_s3_domain(), "wasabisys.com");
  EXPECT_EQ(AwsS3StorageAccess(nullptr, "example.org").endpoint_host(location(ProviderKind::amazon, "r", "b")),
            "b.s3.r.example.org");
}

TEST(S3StorageAccessTest, CredentialSources) {
  RegistryLevel registry;
  // Ownership passes to the registry, and the plain pointer stays behind to inspect the recorded
  // calls.
  auto owned = std::make_unique<FakeCredentialsCache>();
  FakeCredentialsCache* process_cache = owned.get();
  registry.add<AwsCredentialsCache>(std::move(owned));

  // Amazon without a provider answers through the process-wide cache.
  AwsS3StorageAccess amazon(nullptr);
  ASSERT_NE(amazon.credentials_provider(), nullptr);
  EXPECT_EQ(amazon.credentials_provider()->get_credentials("bucket").access_key_id, "AKIDHELD");
  amazon.credentials_provider()->invalidate("AKIDOTHER"); // not the held key: kept
  EXPECT_EQ(amazon.credentials_provider()->get_credentials("bucket").session_token, "token");
  amazon.credentials_provider()->invalidate("AKIDHELD");
  // This is the third call on the cache: the first two returned the held key, the invalidation
  // emptied it, and the new key takes the number 3.
  EXPECT_EQ(amazon.credentials_provider()->get_credentials("bucket").access_key_id, "AKIDFRESH3");
  EXPECT_EQ(process_cache->invalidated, (std::vector<std::string>{"AKIDOTHER", "AKIDHELD"}));

  // A given provider is the one used, for both services.
  FakeCredentialsCache own;
  own.held.access_key_id = "AKIDOWN";
  auto wasabi = create_s3_storage_access(location(ProviderKind::wasabi, "r", "b"),
                                         std::make_unique<CredentialsCacheToCredentialsProvider>(&own));
  EXPECT_EQ(wasabi->credentials_provider()->get_credentials("b").access_key_id, "AKIDOWN");
  EXPECT_EQ(wasabi->block_storage_class(), kStandard);
  auto amazon_own = create_s3_storage_access(location(ProviderKind::amazon, "r", "b"),
                                             std::make_unique<CredentialsCacheToCredentialsProvider>(&own));
  EXPECT_EQ(amazon_own->credentials_provider()->get_credentials("b").access_key_id, "AKIDOWN");
  EXPECT_EQ(amazon_own->block_storage_class(), kGlacierIR);
  // One call came from each service.
  EXPECT_EQ(own.gets, 2);
  // Still the three calls made through the first access object, so neither given provider fell
  // back to the process-wide cache.
  EXPECT_EQ(process_cache->gets, 3);
}

TEST(S3StorageAccessTest, RejectsWhatItCannotServe) {
  // Wasabi has no process-wide source to fall back on, so a missing provider is refused at
  // construction.
  EXPECT_THROW(WasabiS3StorageAccess(nullptr), zuz_error);
  FakeCredentialsCache cache;
  for (int provider : {-1, 2, 7}) {
    try {
      create_s3_storage_access(location(static_cast<ProviderKind>(provider), "r", "b"),
                               std::make_unique<CredentialsCacheToCredentialsProvider>(&cache));
      // Reached if the factory accepts the value; without it the loop would pass in silence.
      ADD_FAILURE() << provider;
    } catch (const zuz_error& e) {
      EXPECT_EQ(std::string(e.what()), "unsupported object storage provider " + std::to_string(provider));
    }
  }
}

TEST(S3ConnectOverridesTest, Resolve) {
  // The text also exercises the syntax: spaces around entries and signs, an empty entry between
  // two commas, and an IPv6 address whose brackets separate it from the port.
  const S3ConnectOverrides overrides = S3ConnectOverrides::parse(
      " b1.s3.us-east-1.amazonaws.com:443 = 127.0.0.1:8001 , *.wasabisys.com:443=127.0.0.1:8002,"
      "*:8443=[::1]:8003,,*:443=localhost:8004");
  struct Case {
    const char* host;
    uint16_t port;
    S3ConnectAddress expected;
  };
  // The first host matches both its own entry and "*:443" and gets 8001 from its own. The port is
  // part of the match: b2 on 443 goes to localhost, but on 80 nothing fits and it keeps its own
  // name and port.
  const Case cases[] = {
      {"b1.s3.us-east-1.amazonaws.com", 443, {"127.0.0.1", 8001}},
      {"B1.S3.US-EAST-1.AMAZONAWS.COM", 443, {"127.0.0.1", 8001}}, // host names ignore case
      {"b.s3.eu-central-1.wasabisys.com", 443, {"127.0.0.1", 8002}},
      {"wasabisys.com", 443, {"localhost", 8004}}, // "*.suffix" needs a label before it
      {"anything", 8443, {"::1", 8003}},
      {"b2.s3.us-east-1.amazonaws.com", 443, {"localhost", 8004}},
      {"b2.s3.us-east-1.amazonaws.com", 80, {"b2.s3.us-east-1.amazonaws.com", 80}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(overrides.resolve(c.host, c.port), c.expected);
  }

  const S3ConnectOverrides none = S3ConnectOverrides::parse("");
  EXPECT_TRUE(none.empty());
  // Without a match the name comes back with its capitals, although matching ignores case.
  EXPECT_EQ(none.resolve("Host.example", 443), (S3ConnectAddress{"Host.example", 443}));
}

TEST(S3ConnectOverridesTest, MalformedEntriesAreRejected) {
  // Each text breaks one rule: a missing "=" or port, an empty host, or a port that is 0, above
  // 65535, negative or not a number. In the last one a valid entry doesn't save the list, as one
  // bad entry rejects the whole text.
  for (const char* text :
       {"b.example:443", "b.example=127.0.0.1:1", "b.example:443=127.0.0.1", "b.example:0=127.0.0.1:1",
        "b.example:443=127.0.0.1:65536", ":443=127.0.0.1:1", "b.example:443=:1", "b.example:44x=127.0.0.1:1",
        "b.example:443=127.0.0.1:-1", "ok:443=127.0.0.1:1,bad"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(S3ConnectOverrides::parse(text), zuz_error);
  }
}

TEST(S3ConnectOverridesTest, LoadedFromConfiguration) {
  EXPECT_TRUE(load_s3_connect_overrides().empty()); // no Config service
  RegistryLevel registry;
  Config* config = registry.add(std::make_unique<Config>(false));
  EXPECT_TRUE(load_s3_connect_overrides().empty()); // key absent
  // The inner quotes are needed because an unquoted value starting with * is an alias in YAML.
  config->load_yaml("s3: {connect_override: '*:443=127.0.0.1:4443'}");
  EXPECT_EQ(load_s3_connect_overrides().resolve("b.s3.r.amazonaws.com", 443), (S3ConnectAddress{"127.0.0.1", 4443}));
  config->load_yaml("s3: {connect_override: 'nonsense'}");
  // A value that is present but malformed throws, while a missing service or key just means no
  // overrides. The call sees the newly loaded text, so the earlier result isn't kept.
  EXPECT_THROW(load_s3_connect_overrides(), zuz_error);
}

} // namespace
} // namespace virel
