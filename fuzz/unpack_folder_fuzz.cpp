// Unpacking arbitrary archive bytes: whatever happens, nothing may appear outside the
// destination folder, a refusal leaves the destination empty, and nothing unpacked is a
// link.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "elmavor/core/errors.h"
#include "elmavor/transfers/archive.h"

namespace fs = std::filesystem;

namespace {

// One temporary tree serves the whole process. The archive and the inbox lie side by side in a
// fresh root, so anything unpacked one level too high lands where the scan of the root finds it.
struct Place {
    fs::path root;
    fs::path archive;
    fs::path inbox;
    Place() {
        std::string pattern = (fs::temp_directory_path() / "elmavor-fuzz-unpack-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        root = pattern;
        archive = root / "archive.zip";
        inbox = root / "inbox";
        fs::create_directory(inbox);
    }
    ~Place() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
};

Place& place() {
    static Place p;
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Place& p = place();
    {
        // The inner block closes the stream, so the whole input is on disk before unpack_folder
        // opens it.
        std::ofstream out(p.archive, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    bool unpacked = false;
    try {
        const fs::path folder = elmavor::transfers::unpack_folder(p.archive, p.inbox);
        if (folder.parent_path() != p.inbox) __builtin_trap();
        unpacked = true;
    } catch (const elmavor::Failure&) {
    }

    // Only the archive and the inbox beside it; the archive is never removed.
    for (const auto& entry : fs::directory_iterator(p.root)) {
        if (entry.path() != p.archive && entry.path() != p.inbox) __builtin_trap();
    }
    if (!fs::exists(p.archive)) __builtin_trap();
    std::size_t folders = 0;
    for (const auto& entry : fs::directory_iterator(p.inbox)) {
        ++folders;
        // Checked separately because the recursive walk below reports only what lies under its
        // starting path, not that path itself.
        if (entry.is_symlink()) __builtin_trap();
        for (const auto& inner : fs::recursive_directory_iterator(entry.path())) {
            if (inner.is_symlink()) __builtin_trap();
        }
    }
    // One folder after success, none after a refusal: a half-unpacked leftover trips this too.
    if (folders != (unpacked ? 1u : 0u)) __builtin_trap();
    // The inbox is shared by all inputs, so a folder left here would spoil the next input's count.
    for (const auto& entry : fs::directory_iterator(p.inbox))
        fs::remove_all(entry.path());
    return 0;
}
