#pragma once
// Connection profile files: the profile document as bare UTF-8 JSON, or inside a ZIP
// archive holding exactly the one entry NAME. Either form is at most MAX_PROFILE bytes.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace elmavor::profile_zip {

constexpr std::size_t MAX_PROFILE = 65536;
constexpr std::string_view NAME = "Elmavor-Connect.elmavor";

// The ZIP form of `profile` (JSON indented by 2, UTF-8 unescaped, members in the document's
// order, deflated). Fails with "Invalid public profile" for a document over MAX_PROFILE
// bytes or one holding a private key.
std::string encode(const nlohmann::ordered_json& profile);

// The JSON value of a profile file in either form. Every entry is checked before anything
// is decompressed, and no more than the declared size ever is; nothing touches the disk.
nlohmann::json decode(std::string_view raw);

}  // namespace elmavor::profile_zip
