#pragma once
// C streams opened by path, with wide names on Windows so that any file name works, and
// closed by their owner.

#include <cstdio>
#include <filesystem>
#include <memory>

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

// Flushes an open C stream's data to the storage device.
bool flush_to_disk(std::FILE* file);

}  // namespace elmavor
