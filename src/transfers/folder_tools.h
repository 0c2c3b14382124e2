#pragma once
// Small helpers the archive and folder-transfer code share.

#include <filesystem>
#include <string>

namespace elmavor::transfers::detail {

// Removes a temporary folder with all it holds when the scope ends, unless kept.
struct RemoveTree {
    explicit RemoveTree(std::filesystem::path folder) : path(std::move(folder)) {}
    RemoveTree(const RemoveTree&) = delete;
    RemoveTree& operator=(const RemoveTree&) = delete;
    ~RemoveTree() {
        std::error_code ignored;
        if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }

    std::filesystem::path path;
};

// The folder's path without a trailing separator, so that it has a name of its own.
inline std::filesystem::path folder_root(const std::filesystem::path& source) {
    std::filesystem::path clean = source.lexically_normal();
    if (clean.filename().empty()) clean = clean.parent_path();
    return clean;
}

// A relative path as UTF-8 with "/" between its parts on every platform.
inline std::string generic_utf8(const std::filesystem::path& relative) {
    const std::u8string text = relative.generic_u8string();
    return {reinterpret_cast<const char*>(text.data()), text.size()};
}

}  // namespace elmavor::transfers::detail
