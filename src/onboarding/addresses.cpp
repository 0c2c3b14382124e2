/*
 * Turns typed server text into the canonical address string. The two string functions both go
 * through server_address, so one parser decides what is accepted; public_url then adds its checks
 * on the host and returns the same URL that canonical_url would give.
 */
#include "elmavor/onboarding/addresses.h"

#include "elmavor/core/errors.h"
#include "elmavor/core/ip_rules.h"

namespace elmavor::onboarding {

std::string canonical_url(std::string_view value) {
    return server_address(value).url();
}

ServerAddress server_address(std::string_view url) {
    return parse_server_address(url, AddressForm::typed);
}

std::string public_url(std::string_view value) {
    const ServerAddress address = server_address(value);
    std::string_view name = address.host;
    // Only this view is shortened; the returned URL keeps the host as parsed.
    if (name.ends_with('.')) name.remove_suffix(1);  // "localhost." is localhost
    if (name == "localhost" || name.ends_with(".local")) {
        throw InvalidValue(
            "Internet address must be a public IP or public DNS name, not localhost/LAN name");
    }
    // An IPv6 address has no dot, so the dot test is left to hosts that do not parse as an IP.
    if (const auto ip = parse_ip(address.host)) {
        if (ip_not_global(*ip))
            throw InvalidValue("A private/LAN IP cannot be used from the Internet");
    } else if (address.host.find('.') == std::string::npos) {
        throw InvalidValue("Use a public DNS name or public IP");
    }
    return address.url();
}

}  // namespace elmavor::onboarding
