#pragma once
// Files opened by path, with wide names on Windows so that any file name works: C streams
// closed by their owner, and small files read whole.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>

namespace elmavor {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
// Closes on destruction; release() it into std::fclose where a failed close matters.
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// In binary mode; null when the file cannot be opened.
FilePtr open_for_reading(const std::filesystem::path& path);
// Created, or emptied when it exists.
FilePtr open_for_writing(const std::filesystem::path& path);
// A file that must not exist yet (exclusive creation); null when it exists or cannot be made.
FilePtr create_exclusive(const std::filesystem::path& path);

// The whole content of a file of at most `limit` bytes; absent when the file cannot be opened
// or read, or holds more, so that a huge file is never loaded.
std::optional<std::string> read_file(
    const std::filesystem::path& path,
    std::uintmax_t limit = std::numeric_limits<std::uintmax_t>::max());

// Flushes an open C stream's data to the storage device.
bool flush_to_disk(std::FILE* file);
// Flushes the data of the file at `path`, written and closed earlier, to the storage device.
bool flush_to_disk(const std::filesystem::path& path);

}  // namespace elmavor
