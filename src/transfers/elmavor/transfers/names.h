#pragma once
// Safe file names from other parties, free paths that never overwrite, and how offers
// carrying folders are recognised and labelled.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace elmavor::transfers {

// Longest name safe_name keeps, in characters.
constexpr std::size_t MAX_NAME = 180;

// One Windows-safe file name made from any text (UTF-8): only the last path element,
// reserved characters and control codes as "_", no trailing spaces or periods, "_" before
// a reserved device name, at most MAX_NAME characters; "download" when nothing is left.
std::string safe_name(std::string_view value);

// `directory` joined with safe_name(name), or with "stem (n)suffix" for the first n that
// names nothing yet. Creates nothing. A name the file system cannot look up comes back as
// it is, so that creating it fails with the file system's reason.
std::filesystem::path unique_path(const std::filesystem::path& directory, std::string_view name);

// The stem and suffix unique_path numbers between: the suffix runs from the last period
// when that period is neither the first nor the last character, else it is empty.
std::pair<std::string, std::string> split_suffix(const std::string& name);

// Unicode full case folding, for comparing names the way case-blind file systems do.
std::string fold_case(std::string_view text);

// Whether the offer's "filename" ends with FOLDER_SUFFIX.
bool folder_offer(const nlohmann::json& message);

// "Folder: {name}" for a folder offer, else the plain "filename" ("" when absent).
std::string offer_label(const nlohmann::json& message);

// The record's "filename" as text; "" when missing, null or not text.
std::string offer_filename(const nlohmann::json& message);

}  // namespace elmavor::transfers
