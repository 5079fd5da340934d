// Throughput of S3Reader from the testbed's object store on loopback, beside
// curl's on the same server, for the same ranges and the same TLS cipher, in
// one run (alternating rounds, medians); then 1, 4 and 6 readers at once.
// Each reader reads the whole object from start to end in reads of
// --read-size bytes, the bytes discarded. "raw-get" is the transport alone:
// one GET of the whole object through the HTTP parser, nothing buffered.
// Prints one line per measurement:
//
//   reader=raw-get bytes=... seconds=... MiB/s=...
//   reader=s3 readers=1 ranges=11 bytes=... seconds=... MiB/s=...
//   reader=curl connections=1 ranges=11 bytes=... seconds=... MiB/s=...
//   s3/curl=0.90
//
//   s3_reader_bench --object FILE --log-dir DIR [--readers 1,4,6] [--read-size BYTES] [--rounds R]
//                   [--io-threads N]
//
// The program's log (warnings and above) goes to DIR/s3_reader_bench.log.

#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <future>
#include <limits>

#include <boost/asio/spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "common/logging.h"
#include "common/process.h"
#include "s3/aws_connection_pool.h"
#include "s3/aws_connection_wrapper.h"
#include "s3/credentials_provider.h"
#include "s3/request_signing.h"
#include "s3/s3_reader.h"
#include "s3/s3_storage_access.h"
#include "testbed/s3_server/s3_server_process.h"
#include "testbed/tls/test_pki.h"

using namespace virel;

namespace {

constexpr const char* kKeyId = "AKIDBENCH0000000001";
constexpr const char* kSecret = "bench-secret-key-wJalrXUtnFEMIK7MDENG";
constexpr const char* kBucket = "bench";
constexpr const char* kRegion = "us-east-1";
constexpr const char* kKey = "object";
constexpr const char* kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

class FixedCredentials final : public CredentialsProvider {
public:
  AwsCredentials get_credentials(const std::string&) override { return {kKeyId, kSecret, "", 0}; }
  void invalidate(const std::string&) override {}
};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void print(const std::string& what, uint64_t bytes, double seconds) {
  std::printf("%s bytes=%llu seconds=%.3f MiB/s=%.1f\n", what.c_str(), static_cast<unsigned long long>(bytes), seconds,
              static_cast<double>(bytes) / seconds / 1048576.0);
  std::fflush(stdout);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
  std::string object_file;
  std::string log_dir;
  std::string only; // "raw", "s3" or "curl": one measurement only (profiling)
  std::vector<unsigned> reader_counts = {1, 4, 6};
  uint64_t read_size = 1 << 20;
  unsigned rounds = 3;
  unsigned io_threads = 6;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    const std::string value = argv[i + 1];
    if (arg == "--object")
      object_file = value;
    else if (arg == "--log-dir")
      log_dir = value;
    else if (arg == "--read-size")
      read_size = std::stoull(value);
    else if (arg == "--rounds")
      rounds = static_cast<unsigned>(std::stoul(value));
    else if (arg == "--only")
      only = value;
    else if (arg == "--io-threads")
      io_threads = static_cast<unsigned>(std::stoul(value));
    else if (arg == "--readers") {
      reader_counts.clear();
      std::stringstream list(value);
      for (std::string item; std::getline(list, item, ',');)
        reader_counts.push_back(static_cast<unsigned>(std::stoul(item)));
    }
  }
  if (object_file.empty() || log_dir.empty() || read_size == 0 || rounds == 0) {
    std::cerr << "usage: s3_reader_bench --object FILE --log-dir DIR [--readers 1,4,6] [--read-size BYTES] "
                 "[--rounds R] [--io-threads N]\n";
    return 2;
  }
  // Debug lines on standard error would cost more than the reads.
  init_logging(get_logger(), log_dir, "s3_reader_bench", "bench", SeverityLevel::warning, false, LogOptions{});

  testbed::S3ServerOptions server_options;
  server_options.buckets = {kBucket};
  server_options.credentials = {testbed::S3Credential(kKeyId, kSecret)};
  testbed::S3ServerProcess server(server_options);
  server.put_object_from_file(kBucket, kKey, object_file);
  const std::optional<testbed::S3ObjectInfo> info = server.stat_object(kBucket, kKey);
  if (!info) {
    std::cerr << "the object was not stored\n";
    return 1;
  }
  const uint64_t size = info->size;
  const std::string host = testbed::S3ServerProcess::virtual_host(kBucket, kRegion);

  boost::asio::thread_pool io(io_threads);
  AwsConnectionPoolOptions pool_options;
  pool_options.connect_overrides = S3ConnectOverrides::parse("*:443=127.0.0.1:" + std::to_string(server.port()));
  AwsConnectionPool pool(io.get_executor(), testbed::shared_test_pki().ca(), pool_options);
  auto access = std::make_shared<AwsS3StorageAccess>(std::make_unique<FixedCredentials>(), "amazonaws.com");
  const S3Location location{ProviderKind::amazon, kRegion, kBucket};

  // One whole-object read by one reader; false on a failure.
  auto read_object = [&]() -> bool {
    S3Reader reader(access, location, pool, kKey, {}, std::chrono::seconds(5), std::chrono::seconds(300),
                    io.get_executor());
    std::vector<uint8_t> buffer(read_size);
    uint64_t total = 0;
    for (;;) {
      ErrorOr<size_t> got = reader.read(buffer.data(), read_size);
      if (!got.has_value()) {
        std::cerr << "read failed: " << got.error().message() << "\n";
        return false;
      }
      if (got.value() == 0) break;
      total += got.value();
    }
    return total == size;
  };

  // The cipher our connections use, for curl to use the same.
  std::string tls_version, cipher;
  {
    AwsConnectionWrapper lease(pool, "https://" + host);
    SSL* ssl = lease.connection()->native_handle();
    tls_version = SSL_get_version(ssl);
    cipher = SSL_get_cipher_name(ssl);
  }
  std::printf("object=%llu bytes read-size=%llu io-threads=%u tls=%s cipher=%s\n",
              static_cast<unsigned long long>(size), static_cast<unsigned long long>(read_size), io_threads,
              tls_version.c_str(), cipher.c_str());

  auto wanted = [&](const char* part) { return only.empty() || only == part; };

  // The bare transport: one coroutine GETs the whole object on one lease and
  // drops the bytes as they come, in pieces as the reader takes them.
  if (wanted("raw")) {
    std::vector<double> times;
    for (unsigned round = 0; round < rounds; ++round) {
      std::promise<uint64_t> done;
      std::future<uint64_t> got = done.get_future();
      const auto start = std::chrono::steady_clock::now();
      boost::asio::spawn(boost::asio::make_strand(io.get_executor()), [&](boost::asio::yield_context yield) {
        namespace http = boost::beast::http;
        uint64_t total = 0;
        try {
          http::request<http::empty_body> request{http::verb::get, std::string("/") + kKey, 11};
          request.set(http::field::host, host);
          request.set("x-amz-content-sha256", kEmptySha256);
          AwsConnectionWrapper lease(
              pool, host, [] {}, yield);
          sign_request_v4(request, kEmptySha256, kRegion, "s3", AwsCredentials{kKeyId, kSecret, "", 0});
          http::async_write(*lease.connection(), request, yield);
          boost::beast::flat_buffer buffer;
          buffer.reserve(256 * 1024);
          http::response_parser<http::buffer_body> parser;
          parser.body_limit(std::numeric_limits<uint64_t>::max());
          http::async_read_header(*lease.connection(), buffer, parser, yield);
          std::vector<uint8_t> piece(102400);
          while (!parser.is_done()) {
            parser.get().body().data = piece.data();
            parser.get().body().size = piece.size();
            boost::system::error_code ec;
            http::async_read(*lease.connection(), buffer, parser, yield[ec]);
            if (ec && ec != http::error::need_buffer) break;
            total += piece.size() - parser.get().body().size;
          }
        } catch (const std::exception& e) {
          std::cerr << "raw get: " << e.what() << "\n";
        }
        done.set_value(total);
      });
      if (got.get() != size) return 1;
      times.push_back(seconds_since(start));
    }
    print("reader=raw-get", size, median(times));
  }

  // One reader beside curl, in alternating rounds so that a slower spell of
  // the machine or the server falls on both. The reader's first round also
  // gives the ranges that curl then fetches.
  if (wanted("s3") || wanted("curl")) {
    std::vector<std::string> ranges;
    server.clear_requests();
    if (!read_object()) return 1;
    for (const testbed::S3RecordedRequest& request : server.requests()) {
      if (request.operation == "GetObject") ranges.push_back(request.headers.at("range").substr(6));
    }
    // curl: one process, one connection, the same ranges one after the other.
    std::vector<std::string> command = {"curl"};
    const std::vector<std::string> connect = server.curl_connect_arguments(host);
    for (size_t i = 0; i < ranges.size(); ++i) {
      if (i > 0) command.push_back("--next");
      command.insert(command.end(),
                     {"-s", "-f", "--aws-sigv4", std::string("aws:amz:") + kRegion + ":s3", "--user",
                      std::string(kKeyId) + ":" + kSecret, "-H", std::string("x-amz-content-sha256: ") + kEmptySha256,
                      "-r", ranges[i], "-o", "/dev/null"});
      if (tls_version == "TLSv1.3") {
        command.insert(command.end(), {"--tlsv1.3", "--tls13-ciphers", cipher});
      } else {
        command.insert(command.end(), {"--tlsv1.2", "--tls-max", "1.2", "--ciphers", cipher});
      }
      command.insert(command.end(), connect.begin(), connect.end());
      command.push_back("https://" + host + "/" + kKey);
    }
    auto run_curl = [&]() -> bool {
      server.clear_requests();
      uint32_t exit_code = 0;
      const std::string output = execute_shell_command(command, exit_code);
      if (exit_code != 0) {
        std::cerr << "curl failed with " << exit_code << ": " << output << "\n";
        return false;
      }
      std::vector<uint64_t> connections;
      for (const testbed::S3RecordedRequest& request : server.requests()) {
        if (request.operation == "GetObject" &&
            std::find(connections.begin(), connections.end(), request.connection) == connections.end()) {
          connections.push_back(request.connection);
        }
      }
      if (connections.size() != 1) std::cerr << "curl used " << connections.size() << " connections\n";
      return true;
    };
    std::vector<double> reader_times, curl_times;
    for (unsigned round = 0; round < rounds; ++round) {
      if (wanted("s3")) {
        const auto start = std::chrono::steady_clock::now();
        if (!read_object()) return 1;
        reader_times.push_back(seconds_since(start));
      }
      if (wanted("curl")) {
        const auto start = std::chrono::steady_clock::now();
        if (!run_curl()) return 1;
        curl_times.push_back(seconds_since(start));
      }
    }
    const std::string tail = " ranges=" + std::to_string(ranges.size());
    if (!reader_times.empty()) print("reader=s3 readers=1" + tail, size, median(reader_times));
    if (!curl_times.empty()) print("reader=curl connections=1" + tail, size, median(curl_times));
    if (!reader_times.empty() && !curl_times.empty()) {
      std::printf("s3/curl=%.2f\n", median(curl_times) / median(reader_times));
    }
  }

  // Several readers at once, each reading the whole object.
  for (unsigned count : only.empty() ? reader_counts : std::vector<unsigned>{}) {
    std::vector<double> times;
    for (unsigned round = 0; round < rounds; ++round) {
      std::atomic<bool> failed{false};
      const auto start = std::chrono::steady_clock::now();
      std::vector<std::thread> threads;
      for (unsigned r = 0; r < count; ++r) {
        threads.emplace_back([&] {
          if (!read_object()) failed = true;
        });
      }
      for (std::thread& thread : threads) thread.join();
      if (failed) return 1;
      times.push_back(seconds_since(start));
    }
    print("reader=s3 readers=" + std::to_string(count), size * count, median(times));
  }
  return 0;
}
