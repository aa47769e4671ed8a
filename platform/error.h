// Errors are values: the message the user reads, the marks that callers branch on, and for
// wrapped errors the cause they came from.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

enum class ErrorMark {
  none,
  timeout,   // the layer that raised it gave up waiting
  notFound,  // the file, or a directory on its path, does not exist
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorMark mark = ErrorMark::none)
      : message_(std::move(message)), mark_(mark) {}

  // A new error whose text is `prefix` followed by the cause's text; the cause stays reachable.
  static Error wrap(std::string prefix, Error cause) {
    Error e(std::move(prefix) + cause.message_);
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }

  // Whether this error or any error it wraps carries `mark`.
  bool hasMark(ErrorMark mark) const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (e->mark_ == mark) return true;
    }
    return false;
  }

 private:
  std::string message_;
  ErrorMark mark_ = ErrorMark::none;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message, ErrorMark mark = ErrorMark::none) {
  return std::unexpected<Error>(Error(std::move(message), mark));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }
