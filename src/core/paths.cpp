/*
 * Locates the per-user data folder and the folder holding the assets, and converts paths to and
 * from UTF-8. File system errors are swallowed, so a returned path is no proof that the folder
 * exists.
 */
#include "elmavor/core/paths.h"

#include "elmavor/platform/environment.h"

namespace elmavor {

std::filesystem::path app_home() {
    // The argument of value_or is evaluated first, so home_folder() runs even when APPDATA is set.
    auto base = platform::environment_path("APPDATA").value_or(platform::home_folder());
    auto home = base / "Elmavor";
    std::error_code ignored;
    std::filesystem::create_directories(home, ignored);
    return home;
}

std::filesystem::path resource_dir() {
    std::error_code ignored;
    auto folder = platform::executable_path().parent_path();
    // Looks in the executable's folder and at most four levels above it.
    for (int depth = 0; depth < 5 && !folder.empty(); ++depth) {
        if (std::filesystem::is_directory(folder / "assets", ignored)) return folder;
        // A root folder is its own parent, so climbing further would only repeat it.
        if (folder == folder.parent_path()) break;
        folder = folder.parent_path();
    }
#ifdef ELMAVOR_SOURCE_DIR
    return std::filesystem::path(ELMAVOR_SOURCE_DIR);
#else
    return platform::executable_path().parent_path();
#endif
}

std::string utf8(const std::filesystem::path& path) {
    const auto text = path.u8string();
    return {reinterpret_cast<const char*>(text.data()), text.size()};
}

std::filesystem::path utf8_path(std::string_view text) {
    return std::filesystem::path(
        std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

}  // namespace elmavor
