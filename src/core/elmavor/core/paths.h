#pragma once
// The two folders every part of the program starts from.

#include <filesystem>
#include <string>
#include <string_view>

namespace elmavor {

// "Elmavor" inside the folder APPDATA names, else inside the user's home folder.
// Created with any missing parents on every call.
std::filesystem::path app_home();

// The folder holding "assets": beside the executable or one of its parents (an installed
// layout and the build tree), else the executable's own folder. Builds with
// ELMAVOR_SOURCE_ASSETS (tests and development, never a release) fall back to the source
// tree they were made from instead.
std::filesystem::path resource_dir();

// Paths and UTF-8 text, without the system code page in between (Windows paths with
// non-ASCII names survive both ways).
std::string utf8(const std::filesystem::path& path);
std::filesystem::path utf8_path(std::string_view text);

}  // namespace elmavor
