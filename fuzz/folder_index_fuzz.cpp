// Folder index checking over arbitrary bytes: a failure of the program's own kind, or an
// index whose every path is safe, unique without regard to case and free of file/folder
// clashes, which passes again when written out anew.

#include <cstdint>
#include <set>
#include <string_view>

#include "elmavor/core/errors.h"
#include "elmavor/transfers/direct_folder.h"
#include "elmavor/transfers/names.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view raw(reinterpret_cast<const char*>(data), size);
    nlohmann::json index;
    try {
        index = elmavor::transfers::validate_folder_index(raw);
    } catch (const elmavor::Failure&) {
        return 0;
    }
    std::set<std::string> seen;
    for (const auto& entry : index.at("entries")) {
        const std::string path = entry.at("path");
        std::size_t start = 0;
        for (;;) {
            const auto slash = path.find('/', start);
            const std::string part = path.substr(start, slash - start);
            if (part.empty() || part == ".." || elmavor::transfers::safe_name(part) != part) {
                __builtin_trap();
            }
            if (slash == std::string::npos) break;
            start = slash + 1;
        }
        if (!seen.insert(elmavor::transfers::fold_case(path)).second) __builtin_trap();
    }
    elmavor::transfers::validate_folder_index(index.dump());  // must not throw
    return 0;
}
