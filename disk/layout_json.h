#pragma once
// The JSON form of the disk layout model, as layout.json files, backup jobs,
// plan documents, page data and log lines carry it. These are the JSON
// library's conversion hooks, so a record assigns to a JSON value and
// `get<StorageLayout>()` reads one.
//
// Writing: objects list their keys sorted. "machine_uuid" only when not
// empty, a disk's "partitions" only when it has some or its
// "partitions_count" is not 0 (so that what is written reads back), "guid" and
// "serial_number" (the MBR signature) only when present, a volume's
// "disk_extents" only when it has some and "deduplication_enabled" only
// when true. The in-memory disk fields (removable, CD/DVD, product, vendor,
// media type) are not written.
//
// Reading: required keys missing raise the library's out_of_range (id 403,
// naming the key); a value of the wrong type, or a non-array where an array
// is required, its type_error 302; a non-object where a record is expected
// type_error 304 (from a required key) or 306 (from an optional one). Keys
// are read in a fixed order, which decides the error of a text with several
// faults. A record is left partly filled when a later key fails. Numbers
// take any JSON number (or a boolean) cut to the field's width. A disk's
// "partitions" is read only when "partitions_count" is not 0; its MBR
// signature is "serial", or "serial_number" (what the writer names it) when
// "serial" is absent. A volume's `label_wide` comes from "label"; a volume
// without "disk_extents" has none.
//
// Stateless; any thread.

#include <string>

#include <nlohmann/json.hpp>

#include "disk/storage_layout.h"

namespace virel {

void to_json(nlohmann::json& json, const StorageLayout& layout);
void to_json(nlohmann::json& json, const StorageDisk& disk);
void to_json(nlohmann::json& json, const StoragePartition& partition);
void to_json(nlohmann::json& json, const StorageDiskVolume& volume);
void to_json(nlohmann::json& json, const StorageDiskVolumeExtent& extent);

void from_json(const nlohmann::json& json, StorageLayout& layout);
void from_json(const nlohmann::json& json, StorageDisk& disk);
void from_json(const nlohmann::json& json, StoragePartition& partition);
void from_json(const nlohmann::json& json, StorageDiskVolume& volume);
void from_json(const nlohmann::json& json, StorageDiskVolumeExtent& extent);

// Reads a layout text (no comments) into a fresh layout and moves it into
// layout: true. On any failure logs "failed to parse device storage, error:
// {}" with the library's text at error severity, leaves layout as it was
// and gives false. Never throws.
[[nodiscard]] bool parse_storage_layout(StorageLayout& layout, const std::string& text);

} // namespace virel
