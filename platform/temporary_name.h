// The names of the temporaries that WholeFile creates, shared by every system's half.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/process.h"

namespace platform {

// TEMPORARY_PREFIX, `owner`, "-", `serial`, TEMPORARY_SUFFIX: a file name without a folder.
std::string temporaryFileName(ProcessId owner, unsigned serial);

// The process id in a temporary's file name, or none when the name is not one of ours.
std::optional<ProcessId> temporaryOwner(std::string_view fileName);
// The tag in a kept temporary's file name, or none when the name is not one.
std::optional<std::string_view> partialTag(std::string_view fileName);

}  // namespace platform
