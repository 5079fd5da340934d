#pragma once
// Test helpers of the protocol tests: hex text of wire bytes, the protocol
// compiler's own encoder, and a capture of the protobuf runtime's log.

#include <cctype>
#include <mutex>
#include <string>
#include <string_view>

#include <google/protobuf/stubs/logging.h>

#include "protocol/tests/tool_runner.h"

namespace virel::testing {

// "0A 01 62" (blanks optional) as bytes.
inline std::string bytes_from_hex(std::string_view hex) {
  std::string bytes;
  int high = -1;
  for (char c : hex) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    const int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::toupper(c) - 'A' + 10;
    if (high < 0) {
      high = digit;
    } else {
      bytes.push_back(static_cast<char>(high << 4 | digit));
      high = -1;
    }
  }
  return bytes;
}

inline std::string hex_of(std::string_view bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  for (unsigned char c : bytes) {
    if (!text.empty()) text.push_back(' ');
    text.push_back(digits[c >> 4]);
    text.push_back(digits[c & 15]);
  }
  return text;
}

// protoc --encode=<type> over the schema files of the source tree, reading
// text format; the result's out holds the binary encoding.
inline ToolResult protoc_encode(const std::string& type, const std::string& text) {
  return run_tool({DXQ_PROTOC, "--encode=" + type, std::string("--proto_path=") + DXQ_PROTO_DIR, "brennick.proto",
                   "rest.proto", "common.proto"},
                  text);
}

// Collects what the protobuf runtime logs (it reports invalid UTF-8 there)
// for the capture's life. One at a time.
class ProtobufLogCapture {
public:
  ProtobufLogCapture() {
    std::lock_guard lock(mutex());
    text().clear();
    previous_ = google::protobuf::SetLogHandler(&ProtobufLogCapture::handle);
  }
  ProtobufLogCapture(const ProtobufLogCapture&) = delete;
  ProtobufLogCapture& operator=(const ProtobufLogCapture&) = delete;
  ~ProtobufLogCapture() { google::protobuf::SetLogHandler(previous_); }

  std::string logged() const {
    std::lock_guard lock(mutex());
    return text();
  }

private:
  static void handle(google::protobuf::LogLevel, const char*, int, const std::string& message) {
    std::lock_guard lock(mutex());
    text() += message;
    text() += '\n';
  }
  static std::mutex& mutex() {
    static std::mutex instance;
    return instance;
  }
  static std::string& text() {
    static std::string instance;
    return instance;
  }

  google::protobuf::LogHandler* previous_ = nullptr;
};

} // namespace virel::testing
