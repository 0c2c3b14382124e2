// sha256_file against `openssl dgst -sha256` on the same file, in one run.
// Usage: bench_sha256 [file] [mebibytes]. Without a file, a temporary one of 1024 MiB
// (or the given size) is written first and removed afterwards.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_timing.h"
#include "elmavor/core/sha256.h"

using elmavor::bench::Clock;
using elmavor::bench::seconds_since;

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    fs::path file = argc > 1 ? fs::path(argv[1]) : fs::path();
    const long mebibytes = argc > 2 ? std::atol(argv[2]) : 1024;
    const bool temporary = file.empty() || file == "-";
    if (temporary) {
        file = fs::temp_directory_path() / "elmavor-bench-sha256.bin";
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        std::vector<char> block(1 << 20);
        for (std::size_t i = 0; i < block.size(); ++i)
            block[i] = static_cast<char>(i * 131 + 7);
        for (long i = 0; i < mebibytes; ++i)
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    const double size_mib = static_cast<double>(fs::file_size(file)) / (1 << 20);

    // Warm the page cache so both read from memory.
    elmavor::sha256_file(file);

    constexpr int rounds = 3;
    double ours = 1e9, theirs = 1e9;
    const std::string command = "openssl dgst -sha256 '" + file.string() + "' > /dev/null";
    for (int i = 0; i < rounds; ++i) {
        auto start = Clock::now();
        elmavor::sha256_file(file);
        ours = std::min(ours, seconds_since(start));
        start = Clock::now();
        if (std::system(command.c_str()) != 0) {
            std::fprintf(stderr, "openssl dgst failed\n");
            return 1;
        }
        theirs = std::min(theirs, seconds_since(start));
    }
    std::printf("sha256_file:        %8.1f MiB/s\n", size_mib / ours);
    std::printf("openssl dgst:       %8.1f MiB/s\n", size_mib / theirs);
    std::printf("ratio (ours/openssl speed): %.2f\n", theirs / ours);
    if (temporary) fs::remove(file);
    return 0;
}
