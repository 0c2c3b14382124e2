/*
 * Builds a mutex name from the application home, equal for spellings of the path that differ only
 * in letter case.
 */
#include "instance.h"

#include <QString>

#include "elmavor/core/paths.h"
#include "elmavor/core/sha256.h"

namespace elmavor::app {

std::string instance_mutex_name(const std::filesystem::path& home) {
    const auto full = std::filesystem::absolute(home);
    const std::string lower = QString::fromStdString(utf8(full)).toLower().toStdString();
    return "Local\\Elmavor-" + sha256_hex(lower).substr(0, 20);
}

}  // namespace elmavor::app
