// A fetch's outcome as a value: what it brought, or the FetchError that ended it.
#pragma once

#include <utility>
#include <variant>

#include "pullkit/pullkit.h"

namespace pullkit {

template <class T>
class Outcome {
 public:
  Outcome(T value) : m_held(std::move(value)) {}           // NOLINT: a success converts
  Outcome(FetchError fault) : m_held(std::move(fault)) {}  // NOLINT: so does a fault

  bool ok() const noexcept { return std::holds_alternative<T>(m_held); }
  // The fault; only when !ok().
  const FetchError& fault() const { return std::get<FetchError>(m_held); }
  // What it brought. Throws the fault when it brought nothing.
  T& value() & {
    if (!ok()) throw fault();
    return std::get<T>(m_held);
  }
  T value() && { return std::move(value()); }

 private:
  std::variant<T, FetchError> m_held;
};

}  // namespace pullkit
