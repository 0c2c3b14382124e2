/*
 * Turns raw request fields into values the server can use, and ends a request by exception when a
 * required field or a password does not fit.
 */
#include "validation.h"

#include "elmavor/onboarding/accounts.h"

namespace elmavor::testserver {

void check_password(const std::string& password) {
    const auto size = characters(password);
    if (size < 12 || size > 256) {
        // The literal is split because a hex escape takes in every hex digit after it, so "\x93"
        // would swallow the 256.
        throw Refusal(400,
                      "Use a 12\xE2\x80\x93"
                      "256 character password");
    }
}

std::string required_text(const nlohmann::json& request, const char* key) {
    if (!request.is_object()) throw Refusal(400, "The request must be a JSON object");
    const auto found = request.find(key);
    if (found == request.end() || !found->is_string()) {
        throw Refusal(400, std::string("Missing \"") + key + "\"");
    }
    return found->get<std::string>();
}

bool has_control(std::string_view text) {
    // Unsigned, because with a signed char the bytes of non-ASCII letters would be negative and
    // count as below 0x20.
    for (const unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) return true;
    }
    return false;
}

NewAccount account_request(const nlohmann::json& fields, bool names_required) {
    NewAccount account;
    // Reading an absent key from a const object is not allowed, so a null goes to the user name
    // rule instead.
    account.name =
        accounts::username(fields.contains("username") ? fields["username"] : nlohmann::json());
    const auto profile = accounts::profile(fields, names_required);
    account.first_name = profile.first_name;
    account.last_name = profile.last_name;
    account.email = profile.email;
    account.mobile = profile.mobile;
    return account;
}

}  // namespace elmavor::testserver
