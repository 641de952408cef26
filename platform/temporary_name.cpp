/*
 * Builds the file names of temporaries and reads them back. Two shapes share the prefix and
 * suffix: one carries a process id and a serial number, the other PARTIAL_MARK and a tag.
 * temporaryOwner undoes temporaryFileName and partialTag undoes partialFileName, so a change to
 * either shape has to be made on both sides.
 */
#include "platform/temporary_name.h"

#include <charconv>

#include "platform/files.h"

namespace platform {

std::string temporaryFileName(ProcessId owner, unsigned serial) {
  return std::string(TEMPORARY_PREFIX) + std::to_string(owner) + "-" + std::to_string(serial) +
         std::string(TEMPORARY_SUFFIX);
}

std::string partialFileName(std::string_view tag) {
  return std::string(TEMPORARY_PREFIX) + std::string(PARTIAL_MARK) + std::string(tag) +
         std::string(TEMPORARY_SUFFIX);
}

std::optional<std::string_view> partialTag(std::string_view fileName) {
  const std::size_t head = TEMPORARY_PREFIX.size() + PARTIAL_MARK.size();
  // The `<=` refuses an empty tag. Tested first, it also keeps substr() within the name and the
  // length computed below from wrapping.
  if (fileName.size() <= head + TEMPORARY_SUFFIX.size() ||
      !fileName.starts_with(TEMPORARY_PREFIX) ||
      fileName.substr(TEMPORARY_PREFIX.size(), PARTIAL_MARK.size()) != PARTIAL_MARK ||
      !fileName.ends_with(TEMPORARY_SUFFIX)) {
    return {};
  }
  // A view into the caller's characters, valid no longer than they are.
  return fileName.substr(head, fileName.size() - head - TEMPORARY_SUFFIX.size());
}

std::optional<ProcessId> temporaryOwner(std::string_view fileName) {
  if (!fileName.starts_with(TEMPORARY_PREFIX)) return {};
  const char* const last = fileName.data() + fileName.size();
  ProcessId owner = 0;
  const auto ownerEnd = std::from_chars(fileName.data() + TEMPORARY_PREFIX.size(), last, owner);
  if (ownerEnd.ec != std::errc() || ownerEnd.ptr == last || *ownerEnd.ptr != '-') return {};
  unsigned serial = 0;
  if (std::from_chars(ownerEnd.ptr + 1, last, serial).ec != std::errc()) return {};
  // Exactly the name that owner would have made: no leading zeros, nothing after the suffix.
  if (temporaryFileName(owner, serial) != fileName) return {};
  return owner;
}

}  // namespace platform
