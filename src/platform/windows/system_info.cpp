/*
 * Collects the host name, Windows edition and version, processor and memory of this machine into
 * one SystemInfo. system_info asks the registry, ntdll and the Win32 API in turn through the
 * helpers above it. A source that cannot be read leaves its part empty or at its default, so one
 * failed query does not stop the others.
 */
#include "elmavor/platform/system_info.h"

#include <windows.h>

#include <string>

namespace elmavor::platform {
namespace {

std::string narrow(const wchar_t* text, int length) {
    // A length of -1 would make the API read up to a NUL, and 0 is an error for it, so both end
    // here.
    if (length <= 0) return {};
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    if (size <= 0) return {};
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
    return out;
}

std::string trimmed(std::string text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    // Both positions are inclusive, hence the + 1: two blanks, "AB" and a blank give first 2, last
    // 3 and length 2.
    return text.substr(first, last - first + 1);
}

// A REG_SZ value under HKEY_LOCAL_MACHINE; empty when it cannot be read.
std::string machine_value(const wchar_t* key, const wchar_t* name) {
    // The first call fetches the size in bytes, NUL included, and the second the text.
    // "Professional" takes 26 bytes, so the buffer gets 14 characters and is later cut to 12. A
    // value that grows between the calls makes the second one fail.
    DWORD bytes = 0;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, key, name, RRF_RT_REG_SZ, nullptr, nullptr, &bytes) !=
            ERROR_SUCCESS ||
        bytes == 0) {
        return {};
    }
    std::wstring value(bytes / sizeof(wchar_t) + 1, L'\0');
    if (RegGetValueW(HKEY_LOCAL_MACHINE, key, name, RRF_RT_REG_SZ, nullptr, value.data(), &bytes) !=
        ERROR_SUCCESS) {
        return {};
    }
    value.resize(wcsnlen(value.c_str(), value.size()));
    return trimmed(narrow(value.c_str(), static_cast<int>(value.size())));
}

// The true version numbers: GetVersionEx reports what the program's manifest allows.
std::string version_text() {
    using RtlGetVersionFunction = LONG(WINAPI*)(RTL_OSVERSIONINFOW*);
    // ntdll is loaded in every Windows process. GetModuleHandleW adds no reference, so there is
    // nothing to free.
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (ntdll == nullptr) return {};
    const auto get_version = reinterpret_cast<RtlGetVersionFunction>(
        reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
    if (get_version == nullptr) return {};
    RTL_OSVERSIONINFOW version{};
    // The structure's size has to be set before the call.
    version.dwOSVersionInfoSize = sizeof version;
    if (get_version(&version) != 0) return {};
    return std::to_string(version.dwMajorVersion) + "." + std::to_string(version.dwMinorVersion) +
           "." + std::to_string(version.dwBuildNumber);
}

std::string architecture_name(WORD architecture) {
    switch (architecture) {
        case PROCESSOR_ARCHITECTURE_AMD64:
            return "AMD64";
        case PROCESSOR_ARCHITECTURE_ARM64:
            return "ARM64";
        case PROCESSOR_ARCHITECTURE_INTEL:
            return "x86";
        case PROCESSOR_ARCHITECTURE_ARM:
            return "ARM";
        case PROCESSOR_ARCHITECTURE_IA64:
            return "IA64";
        default:
            return {};
    }
}

}  // namespace

SystemInfo system_info() {
    SystemInfo info;

    wchar_t host[256] = {};
    DWORD host_size = static_cast<DWORD>(sizeof host / sizeof host[0]);
    if (GetComputerNameExW(ComputerNameDnsHostname, host, &host_size)) {
        info.hostname = narrow(host, static_cast<int>(host_size));
    }

    const wchar_t* current_version = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
    info.os = "Windows " + machine_value(current_version, L"EditionID") + " (version " +
              version_text() + ")";

    SYSTEM_INFO system{};
    // Reports the real processor to a 32-bit program on 64-bit Windows: AMD64 on an x64 machine,
    // where GetSystemInfo would give x86.
    GetNativeSystemInfo(&system);
    info.architecture = architecture_name(system.wProcessorArchitecture);

    info.processor = machine_value(L"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0",
                                   L"ProcessorNameString");
    info.logical_processors = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    // 0 means that the count failed. The fallback covers just the current processor group, at most
    // 64 processors.
    if (info.logical_processors == 0) info.logical_processors = system.dwNumberOfProcessors;

    MEMORYSTATUSEX memory{};
    memory.dwLength = sizeof memory;
    if (GlobalMemoryStatusEx(&memory)) info.total_memory = memory.ullTotalPhys;
    return info;
}

}  // namespace elmavor::platform
