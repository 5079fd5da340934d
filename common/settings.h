#pragma once
// The settings table: every key the program reads from its settings (the
// DXQ_SETTINGS document, through Config), each declared once with its kind,
// its default, one line of meaning and the code that reads it.
// docs/SETTINGS.md is made from this table (settings_markdown); a test fails
// when the checked-in page differs, and scripts/check_settings fails when code
// reads Config other than through the getters below.
//
// A key is named in code through setting("section.name"), which is evaluated
// while compiling: a key the table does not declare does not compile.
//
// Getters: a missing key gives the default. A value of the wrong kind (text
// where a number belongs, a list, a size that does not parse, a duration out
// of range) is logged at warning level as "<key> = <value> is <why>, using
// <default>" and the default is kept; a getter never throws for a value.
// Without a registered Config (the getters without a Config argument) the
// default applies. Any thread may call.

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace virel {

class Config;

enum class SettingKind {
  Integer, // a whole number, 0 to 2^64 - 1
  Flag,    // true or false
  Text,    // a text
  Size,    // a byte count, digits with an optional K, M, G or T ("8M")
  Seconds, // whole seconds, 1 s to 31 days
};

struct Setting {
  const char* key;
  SettingKind kind;
  // The default of an Integer, Flag (0 or 1), Size (bytes) or Seconds setting.
  uint64_t number;
  // The default of a Text setting.
  const char* text;
  const char* meaning;
  const char* reader; // the source file that reads it
};

inline constexpr std::chrono::seconds kLongestConfiguredDuration = std::chrono::hours(31 * 24);

namespace settings_detail {
constexpr Setting integer(const char* key, uint64_t value, const char* meaning, const char* reader) {
  return {key, SettingKind::Integer, value, "", meaning, reader};
}
constexpr Setting flag(const char* key, bool value, const char* meaning, const char* reader) {
  return {key, SettingKind::Flag, value ? 1u : 0u, "", meaning, reader};
}
constexpr Setting text(const char* key, const char* value, const char* meaning, const char* reader) {
  return {key, SettingKind::Text, 0, value, meaning, reader};
}
constexpr Setting size(const char* key, uint64_t value, const char* meaning, const char* reader) {
  return {key, SettingKind::Size, value, "", meaning, reader};
}
constexpr Setting seconds(const char* key, uint64_t value, const char* meaning, const char* reader) {
  return {key, SettingKind::Seconds, value, "", meaning, reader};
}
} // namespace settings_detail

// In order of key.
inline constexpr Setting kSettings[] = {
    settings_detail::text("archive.seven_zip", "7zz", "The 7-Zip program that unpacks archives",
                          "common/seven_zip_tools.cpp"),
    settings_detail::text("archive.seven_zip_sha256.7za_dll", "",
                          "SHA-256 (upper-case hex) of the downloaded tool set's 7za.dll; \"\": none trusted",
                          "common/seven_zip_tools.cpp"),
    settings_detail::text("archive.seven_zip_sha256.7za_exe", "",
                          "SHA-256 (upper-case hex) of the downloaded tool set's 7za.exe; \"\": none trusted",
                          "common/seven_zip_tools.cpp"),
    settings_detail::text("archive.seven_zip_sha256.7zxa_dll", "",
                          "SHA-256 (upper-case hex) of the downloaded tool set's 7zxa.dll; \"\": none trusted",
                          "common/seven_zip_tools.cpp"),
    settings_detail::integer("aws_connection_pool.max_idle", 10,
                             "Seconds an idle object-storage connection is kept for reuse",
                             "s3/aws_connection_pool.cpp"),
    settings_detail::flag("backup.io_thread_background_priority", true,
                          "Whether the I/O threads run at background priority", "common/io_service.cpp"),
    settings_detail::integer("backup.io_threads", 6, "Threads of the shared I/O service", "common/io_service.cpp"),
    settings_detail::text("bootmedia.kit_host", "https://learn.microsoft.com",
                          "Web site of the deployment kit's download page", "bootmedia/deployment_kit.cpp"),
    settings_detail::text("bootmedia.recovery_10_sha256", "",
                          "SHA-256 of the carried Windows 10 recovery image; \"\": none carried",
                          "bootmedia/recovery_download.cpp"),
    settings_detail::text("bootmedia.recovery_11_sha256", "",
                          "SHA-256 of the carried Windows 11 recovery image; \"\": none carried",
                          "bootmedia/recovery_download.cpp"),
    settings_detail::text("disk.mbr_boot_file", "/usr/lib/syslinux/mbr/mbr.bin",
                          "The boot code written into a new master boot record", "disk/disk_format.cpp"),
    settings_detail::text("http.connect_to", "",
                          "Connection overrides, blank- or comma-separated HOST:PORT:TO-HOST:TO-PORT",
                          "service/http_client_settings.cpp"),
    settings_detail::size("http.max_body_size", uint64_t{1} << 30, "Largest HTTP reply body held in memory",
                          "service/http_client_settings.cpp"),
    settings_detail::text("logs.tlskeys.path", "", "File that TLS session keys are logged to; \"\": none",
                          "s3/tls_key_log.cpp"),
    settings_detail::integer("nas.smb_port", 445, "TCP port of network shares (1 to 65535)",
                             "network/nas_authenticator.cpp"),
    settings_detail::seconds("network.connection_check_interval", 30,
                             "Pause between checks of the internet connection while it is reachable",
                             "app/app_seams.cpp"),
    settings_detail::seconds("replication_server.deadline_seconds", 60, "Deadline of one backup service call",
                             "service/replicator_settings.cpp"),
    settings_detail::size("replication_server.max_receive_message_size", 8 << 20,
                          "Largest message received from the backup service",
                          "service/image_restore_replicator_manager.cpp"),
    settings_detail::seconds("replication_server.stream_read_timeout_seconds", 60,
                             "Longest wait for the next message of a backup service stream",
                             "service/replicator_settings.cpp"),
    settings_detail::text("resources.host", "resources.pemvo.com",
                          "Host (with an optional :port) of the resource web server",
                          "service/http_client_settings.cpp"),
    settings_detail::integer("restore_state.bytes_per_task", 67'108'864,
                             "Bytes of one restore task, a positive multiple of 4096; the steps of the resume point",
                             "plan/restore_state_management_config.cpp"),
    settings_detail::integer("restore_state.large_save_interval", 10,
                             "Save interval of restores of 2 TiB and more, in time_unit (0 to 2^31 - 1)",
                             "plan/restore_state_management_config.cpp"),
    settings_detail::integer("restore_state.save_interval", 5,
                             "Interval between saves of a restore's progress, in time_unit (0 to 2^31 - 1)",
                             "plan/restore_state_management_config.cpp"),
    settings_detail::integer("restore_state.time_unit", 4,
                             "Unit of the save intervals: 0 ns, 1 us, 2 ms, 3 s, 4 min, 5 h",
                             "plan/restore_state_management_config.cpp"),
    settings_detail::text("s3.amazon_domain", "amazonaws.com", "Domain of Amazon S3 endpoints",
                          "s3/s3_endpoint_settings.cpp"),
    settings_detail::text("s3.connect_override", "",
                          "Object-storage connection overrides, comma-separated HOST:PORT=ADDRESS:PORT",
                          "s3/s3_endpoint_settings.cpp"),
    settings_detail::seconds("s3.io_timeout", 300, "Time-out of object-storage requests and single uploads",
                             "s3/s3_request_executor.cpp"),
    settings_detail::seconds("s3.part_io_timeout", 60, "Time-out of multipart upload requests",
                             "s3/s3_request_executor.cpp"),
    settings_detail::seconds("s3.retry_delay", 5, "Base delay of the object-storage back-off",
                             "s3/s3_request_executor.cpp"),
    settings_detail::seconds("s3.retry_window", 300, "How long failed object-storage requests are retried",
                             "s3/s3_request_executor.cpp"),
    settings_detail::text("s3.wasabi_domain", "wasabisys.com", "Domain of Wasabi endpoints",
                          "s3/s3_endpoint_settings.cpp"),
    settings_detail::flag("testing.spoil_download_before_check", false,
                          "Tests only, simulated machines only: spoil a downloaded file before its check",
                          "restore/image_to_file_restorer.cpp"),
    settings_detail::text("tls.extra_ca_file", "", "PEM file of further trusted CAs; \"\": the system's only",
                          "service/http_client_settings.cpp, s3/tls_context.cpp, app/pemvo_dxq_app.cpp"),
    settings_detail::text("ui.browser", "chromium", "The browser program that shows the pages",
                          "ui/browser_launcher.cpp"),
    settings_detail::text("ui.launch_url_file", "", "File the launch address is written to; \"\": none",
                          "ui/browser_launcher.cpp"),
};

// The table's entry of key; used in a constant expression, a key the table
// lacks stops the compile.
consteval const Setting& setting(std::string_view key) {
  for (const Setting& entry : kSettings) {
    if (std::string_view(entry.key) == key) return entry;
  }
  throw "the settings table declares no such key";
}

// From the registered Config, else the default.
uint64_t setting_int(const Setting& setting);
bool setting_bool(const Setting& setting);
std::string setting_text(const Setting& setting);
uint64_t setting_size(const Setting& setting);
std::chrono::seconds setting_seconds(const Setting& setting);

// From the given Config.
uint64_t setting_int(Config& config, const Setting& setting);
bool setting_bool(Config& config, const Setting& setting);
std::string setting_text(Config& config, const Setting& setting);
uint64_t setting_size(Config& config, const Setting& setting);
std::chrono::seconds setting_seconds(Config& config, const Setting& setting);

// The default as the page and the log show it ("6", "true", "\"\"", "8M",
// "60 seconds").
std::string setting_default_text(const Setting& setting);
constexpr std::chrono::seconds setting_default_seconds(const Setting& setting) {
  return std::chrono::seconds(static_cast<int64_t>(setting.number));
}

// The whole of docs/SETTINGS.md.
std::string settings_markdown();

} // namespace virel
