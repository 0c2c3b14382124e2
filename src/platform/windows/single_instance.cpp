#include "elmavor/platform/single_instance.h"

#include <shobjidl.h>
#include <windows.h>

#include <system_error>

namespace elmavor::platform {
namespace {

std::wstring wide(const std::string& text) {
    if (text.empty()) return {};
    const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                         static_cast<int>(text.size()), nullptr, 0);
    if (size <= 0)
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category());
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                        out.data(), size);
    return out;
}

}  // namespace

void set_app_user_model_id(const std::string& id) {
    // A failure only costs the taskbar grouping; start-up goes on.
    SetCurrentProcessExplicitAppUserModelID(wide(id).c_str());
}

InstanceClaim claim_single_instance(const std::string& name) {
    const HANDLE mutex = CreateMutexW(nullptr, FALSE, wide(name).c_str());
    const DWORD error = GetLastError();
    if (mutex == nullptr) throw std::system_error(static_cast<int>(error), std::system_category());
    if (error == ERROR_ALREADY_EXISTS) {
        CloseHandle(mutex);
        return InstanceClaim::already_running;
    }
    // The handle stays open, never closed, for the life of the process: holding it is the claim.
    return InstanceClaim::first;
}

}  // namespace elmavor::platform
