/*
 * Turns a PEM into a parsed certificate with its device id. Results are kept in a list ordered by
 * last use, so a returning device skips the parsing and the entry unused longest drops out first.
 */
#include "elmavor/lan/known_certificates.h"

#include "elmavor/lan/identity.h"

namespace elmavor::lan {

std::shared_ptr<const ParsedCertificate> KnownCertificates::parse(const std::string& pem) {
    const bool kept = pem.size() <= LONGEST_KEPT;
    if (kept) {
        std::lock_guard guard(lock_);
        for (auto entry = entries_.begin(); entry != entries_.end(); ++entry) {
            if (entry->pem != pem) continue;
            entries_.splice(entries_.begin(), entries_, entry);
            return entry->parsed;
        }
    }
    // Parsed outside the lock: a new device must not hold up the others' sessions.
    auto parsed = std::make_shared<ParsedCertificate>();
    parsed->certificate = ssl::certificate_from_pem(pem);
    parsed->id = device_id(parsed->certificate.get());
    if (!kept) return parsed;
    std::lock_guard guard(lock_);
    // Two threads that miss the same PEM both insert it; lookups then stop at the front copy.
    entries_.push_front({pem, parsed});
    if (entries_.size() > KEPT) entries_.pop_back();
    return parsed;
}

}  // namespace elmavor::lan
