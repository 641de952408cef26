/*
 * Normalizes names by their text alone, without disk access: "a/../b" gives "b".
 */
#include "updater/pass/pass_record.h"

#include <filesystem>

namespace updater {

std::string plainName(std::string_view name) {
  return std::filesystem::path(name).lexically_normal().generic_string();
}

}  // namespace updater
