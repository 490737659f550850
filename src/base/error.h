#pragma once
// Error values. An Error carries the exact message text that reaches the logs; operations
// return std::expected<T, Error> (or Status when there is no value) instead of throwing.

#include <expected>
#include <string>
#include <utility>

namespace kiv::base {

struct Error {
  std::string text;

  Error() = default;
  explicit Error(std::string t) : text(std::move(t)) {}

  const std::string& Text() const { return text; }
  // Two errors are the same error when they read the same: the NATS watchdog relies on this
  // to log a repeated error only once.
  bool operator==(const Error&) const = default;
};

using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}

}  // namespace kiv::base
