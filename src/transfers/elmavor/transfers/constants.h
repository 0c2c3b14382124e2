#pragma once

#include <string_view>

namespace elmavor::transfers {

// Name of the index offer that carries a directly transferred folder.
constexpr std::string_view FOLDER_SUFFIX = ".elmavor-folder";
// Name prefix of the hidden offers that carry the files of a direct folder transfer.
constexpr std::string_view PART_PREFIX = ".elmavor-part-";

}  // namespace elmavor::transfers
