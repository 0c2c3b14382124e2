/*
 * Reads a file in 64 KiB chunks and gives up once the total passes the limit, so at most one chunk
 * beyond it is held.
 */
#include "file_bytes.h"

#include <fstream>

namespace elmavor::onboarding::detail {

std::optional<std::string> read_bytes(const std::filesystem::path& path, std::uintmax_t limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string out;
    char buffer[65536];
    while (in) {
        in.read(buffer, sizeof buffer);
        // The last read usually comes up short and sets failbit, yet its gcount bytes still belong
        // to the file.
        out.append(buffer, static_cast<std::size_t>(in.gcount()));
        if (out.size() > limit) return std::nullopt;
    }
    if (in.bad()) return std::nullopt;
    return out;
}

}  // namespace elmavor::onboarding::detail
