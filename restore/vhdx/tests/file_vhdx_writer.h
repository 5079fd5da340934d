/*
 * Writes the image through one file stream that prepare opens and that write, flush and the slot
 * writers share, so prepare has to run first. Each write seeks to its own offset beforehand, which
 * lets slots and fixed-offset writes take turns, though not from several threads at once. Written
 * bytes may stay in the stream's buffer until flush.
 */
#pragma once
// A VHDXWriter into a local file, for tests that hand the result to
// qemu-img, sgdisk and the reader. Sequence numbers count up from 1.

#include <filesystem>
#include <fstream>
#include <memory>

#include "restore/vhdx/vhdx_writer.h"

namespace vkvhdx::testing {

class FileVhdxWriter : public VHDXWriter {
public:
  explicit FileVhdxWriter(std::filesystem::path path) : path_(std::move(path)) {}

  std::error_code prepare(uint64_t initial_size, uint64_t block_size) override {
    { std::ofstream create(path_, std::ios::binary | std::ios::trunc); }
    std::filesystem::resize_file(path_, initial_size);
    block_size_ = block_size;
    // Opening with in and out together needs an existing file and keeps its contents, hence the
    // separate creation and resize above.
    file_ = std::make_shared<std::fstream>(path_, std::ios::binary | std::ios::in | std::ios::out);
    ++prepared;
    return {};
  }
  std::error_code write(int64_t file_offset, const uint8_t* bytes, uint64_t length) override {
    file_->seekp(file_offset);
    file_->write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(length));
    // The stream keeps its error state, so after one failure later writes and flushes report it
    // too.
    return file_->good() ? std::error_code() : virel::make_error_code(virel::VR_WRITE_FAILURE);
  }
  virel::ErrorOr<std::unique_ptr<virel::Writer>> block_writer(uint32_t, uint64_t file_offset) override {
    // Every slot is a whole block in the file, however short its data.
    const uint64_t end = file_offset + block_size_;
    if (std::filesystem::file_size(path_) < end) {
      file_->flush();
      // The extension reads as zeros, which pads a short block up to the end of its slot.
      std::filesystem::resize_file(path_, end);
    }
    return std::unique_ptr<virel::Writer>(std::make_unique<SlotWriter>(file_, file_offset));
  }
  std::error_code flush() override {
    file_->flush();
    ++flushed;
    return file_->good() ? std::error_code() : virel::make_error_code(virel::VR_WRITE_FAILURE);
  }
  Guid file_write_guid() override { return guid_from_text("{0F0E0D0C-0B0A-0908-0706-050403020100}"); }
  Guid data_write_guid() override { return guid_from_text("{A0A1A2A3-A4A5-A6A7-A8A9-AAABACADAEAF}"); }
  std::optional<uint32_t> physical_sector_size() override { return physical; }
  uint64_t sequence_number() override { return ++sequence; }

  std::optional<uint32_t> physical = 4096;
  uint64_t sequence = 0;
  // Counts calls, so a test can tell that a refused layout never touched the file.
  int prepared = 0;
  int flushed = 0;

private:
  class SlotWriter : public virel::Writer {
  public:
    SlotWriter(std::shared_ptr<std::fstream> file, uint64_t at) : file_(std::move(file)), at_(at) {}
    std::error_code do_write(const uint8_t* data, uint64_t count) override {
      file_->seekp(static_cast<std::streamoff>(at_));
      file_->write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(count));
      at_ += count;
      return file_->good() ? std::error_code() : virel::make_error_code(virel::VR_WRITE_FAILURE);
    }
    std::error_code finish(std::error_code&, bool&) override { return {}; }
    std::error_code close() override { return {}; }

  private:
    std::shared_ptr<std::fstream> file_;
    // The position is kept here because other writers move the shared stream between two calls.
    uint64_t at_;
  };

  std::filesystem::path path_;
  uint64_t block_size_ = 0;
  std::shared_ptr<std::fstream> file_;
};

} // namespace vkvhdx::testing
