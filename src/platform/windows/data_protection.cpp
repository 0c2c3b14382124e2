/*
 * Hands the bytes to DPAPI in one call and copies the system's output into the result. Each
 * failure leaves ok false and puts the system's text, led by its error number, in error. Buffers
 * that the system allocates, for messages and for output, are released here with LocalFree.
 */
#include "elmavor/platform/data_protection.h"

// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include <limits>

namespace elmavor::platform {
namespace {

// The system's text for an error code, as UTF-8.
std::string system_message(DWORD code) {
    wchar_t* text = nullptr;
    // With ALLOCATE_BUFFER the system stores a pointer to its own buffer, hence the address of
    // `text` in the cast. IGNORE_INSERTS is needed because no arguments are passed for
    // placeholders such as %1.
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string out;
    if (length > 0 && text != nullptr) {
        const int size = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0,
                                             nullptr, nullptr);
        if (size > 0) {
            out.resize(static_cast<std::size_t>(size));
            WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), out.data(), size,
                                nullptr, nullptr);
        }
    }
    if (text != nullptr) LocalFree(text);
    // System messages usually end in a line break, which would split the caller's line.
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' '))
        out.pop_back();
    if (out.empty()) out = "Windows error";
    return "[WinError " + std::to_string(code) + "] " + out;
}

// Frees the buffer the system allocated for the output, however the copy ends.
struct LocalBuffer {
    BYTE* data = nullptr;
    ~LocalBuffer() {
        if (data != nullptr) LocalFree(data);
    }
};

}  // namespace

ProtectionResult protect_for_user(std::string_view raw, bool decrypt, const wchar_t* description) {
    ProtectionResult result;
    result.available = true;
    // A blob's length is a 32-bit DWORD; a longer input would be cut silently by the cast below.
    if (raw.size() > std::numeric_limits<DWORD>::max()) {
        result.error = system_message(ERROR_INVALID_PARAMETER);
        return result;
    }
    DATA_BLOB input;
    input.cbData = static_cast<DWORD>(raw.size());
    // DATA_BLOB has no const form; the input is only read.
    input.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(raw.data()));
    DATA_BLOB output;
    output.cbData = 0;
    output.pbData = nullptr;

    // `description` matters for protecting alone; unprotecting does not ask for the stored one.
    const BOOL done = decrypt ? CryptUnprotectData(&input, nullptr, nullptr, nullptr, nullptr,
                                                   CRYPTPROTECT_UI_FORBIDDEN, &output)
                              : CryptProtectData(&input, description, nullptr, nullptr, nullptr,
                                                 CRYPTPROTECT_UI_FORBIDDEN, &output);
    if (!done) {
        // Read at once, before another system call can replace the code.
        result.error = system_message(GetLastError());
        return result;
    }
    // Takes ownership before the copy, because assign() can throw when memory runs out.
    LocalBuffer owned{output.pbData};
    result.bytes.assign(reinterpret_cast<const char*>(output.pbData), output.cbData);
    result.ok = true;
    return result;
}

}  // namespace elmavor::platform
