/*
 * Creates a server home and reads back the fingerprint of its certificate. Creation turns the
 * wanted host names into a certificate request, issues the credentials, then stores key,
 * certificate and database in that order. The certificate file also marks the folder as taken, so
 * a second creation there is refused. The file helpers report failure as InvalidValue with the
 * path in the text.
 */
#include "elmavor/testserver/home.h"

#include <fstream>
#include <utility>

#include "elmavor/core/atomic_file.h"
#include "elmavor/core/errors.h"
#include "elmavor/core/files.h"
#include "elmavor/core/ip_rules.h"
#include "elmavor/core/paths.h"
#include "elmavor/onboarding/trust.h"
#include "elmavor/testserver/pki.h"
#include "elmavor/testserver/store.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace elmavor::testserver {
namespace {

// On POSIX an existing file makes the exclusive open fail, so a key already there is not
// overwritten.
void write_private(const std::filesystem::path& path, const std::string& content) {
#ifdef _WIN32
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw InvalidValue("Cannot write " + utf8(path));
#else
    // Created owner-only, so the key is never readable by others, not even briefly.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw InvalidValue("Cannot write " + utf8(path));
    // A write may take only part of the data; the loop goes on from the first unwritten byte.
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    // close comes first in the condition, so the descriptor is released even after a short write.
    if (::close(fd) != 0 || done != content.size())
        throw InvalidValue("Cannot write " + utf8(path));
#endif
}

std::string read_or_fail(const std::filesystem::path& path) {
    auto content = read_file(path);
    if (!content) throw InvalidValue("Cannot read " + utf8(path) + "; run init first");
    return std::move(*content);
}

}  // namespace

void init_home(const std::filesystem::path& home, const std::vector<std::string>& names) {
    std::filesystem::create_directories(home);
    if (std::filesystem::exists(certificate_file(home))) {
        throw InvalidValue(utf8(home) + " already holds a server; use another folder");
    }
    CertificateRequest request;
    request.common_name = "Elmavor test server";
    request.dns_names = {"localhost"};
    request.ip_addresses = {"127.0.0.1", "::1"};
    for (const auto& name : names) {
        (parse_ip(name) ? request.ip_addresses : request.dns_names).push_back(name);
    }
    const Credentials credentials = issue(request);
    write_private(key_file(home), credentials.key_pem());
    atomic_write(certificate_file(home), credentials.certificate_pem());
    Store store(home);  // creates the database and the files folder
}

std::string home_fingerprint(const std::filesystem::path& home) {
    return onboarding::fingerprint(read_or_fail(certificate_file(home)));
}

}  // namespace elmavor::testserver
