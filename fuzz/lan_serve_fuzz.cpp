// The receiver's handling of one signed-request packet. The first byte picks the form:
// even, the rest is the whole stream as a peer sent it; odd, the rest is a body that the
// fuzzer binds to the session (sender, recipient and challenge set right unless the second
// byte says otherwise) and signs with a device key of its own, so that the checks after the
// signature are reached too. serve() either answers {"ok": true} or refuses with one of
// the program's failures; nothing else may escape it.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "elmavor/core/encoding.h"
#include "elmavor/core/errors.h"
#include "elmavor/lan/canonical.h"
#include "elmavor/lan/identity.h"
#include "elmavor/lan/signature.h"
#include "lan_fuzz_support.h"

namespace {

using nlohmann::json;

const std::string CHALLENGE(64, 'c');

struct Signer {
    elmavor::lan::Identity identity;
    std::string id;
    std::string pem;
};

const Signer& signer() {
    static const Signer* made = [] {
        auto* out = new Signer;
        out->identity = elmavor::lan::identity(elmavor::fuzzing::scratch_folder());
        out->id = elmavor::lan::device_id(out->identity.certificate.get());
        out->pem = elmavor::ssl::certificate_pem(out->identity.certificate.get());
        return out;
    }();
    return *made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    auto& fuzz = elmavor::fuzzing::fuzz_engine();
    std::string input(reinterpret_cast<const char*>(data) + 2, size - 2);
    if (data[0] & 1) {
        json body = json::parse(input, nullptr, false);
        if (body.is_discarded() || body.size() > 64) return 0;
        if (body.is_object()) {
            const unsigned keep = data[1];
            if (!(keep & 1)) body["sender"] = signer().id;
            if (!(keep & 2)) body["recipient"] = fuzz.engine->id();
            if (!(keep & 4)) body["nonce"] = CHALLENGE;
        }
        std::string signed_bytes;
        try {
            signed_bytes = elmavor::lan::canonical(body);
        } catch (const elmavor::InvalidValue&) {
            return 0;
        }
        const std::string signature = elmavor::lan::sign(signer().identity.key.get(), signed_bytes);
        const json request = {{"body", body},
                              {"certificate", signer().pem},
                              {"signature", elmavor::base64_encode(signature)}};
        try {
            input = elmavor::testing::frame(elmavor::lan::canonical(request));
        } catch (const elmavor::InvalidValue&) {
            return 0;
        }
    }
    elmavor::fuzzing::MemoryStream stream(input);
    try {
        fuzz.engine->serve(stream, CHALLENGE);
        if (stream.output.empty()) __builtin_trap();  // served, so something was answered
    } catch (const elmavor::Failure&) {
        // refused
    } catch (...) {
        __builtin_trap();
    }
    while (fuzz.events->take()) {
    }
    return 0;
}
