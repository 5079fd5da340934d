#pragma once
// A credentials provider for the S3 tests that rotates keys the way a real
// one does after the server rejects one: generation 1 first, and
// invalidating the key now handed out moves to the next generation (a stale
// key's invalidation changes nothing). It records every fetch and every
// invalidation for the tests to check. Any thread.

#include <mutex>
#include <string>
#include <vector>

#include "s3/credentials_provider.h"

namespace virel::testing {

class RotatingCredentialsProvider : public CredentialsProvider {
public:
  // `of` gives the credentials of a generation; it must be pure.
  explicit RotatingCredentialsProvider(AwsCredentials (*of)(int generation)) : of_(of) {}

  AwsCredentials get_credentials(const std::string&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++fetches_;
    return of_(generation_);
  }
  void invalidate(const std::string& access_key_id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    invalidated_.push_back(access_key_id);
    if (access_key_id == of_(generation_).access_key_id) ++generation_;
  }
  int fetches() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return fetches_;
  }
  std::vector<std::string> invalidated() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return invalidated_;
  }

private:
  AwsCredentials (*const of_)(int);
  mutable std::mutex mutex_;
  int generation_ = 1;
  int fetches_ = 0;
  std::vector<std::string> invalidated_;
};

} // namespace virel::testing
