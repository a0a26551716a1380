#pragma once

#include <expected>
#include <string>
#include <utility>

namespace telmir {

// Every operation that can fail returns its value or a one-line message. The type is
// [[nodiscard]]: a result dropped without a look is a build error, so a failure cannot pass
// unnoticed. A caller that really has nothing to do with a failure casts it to void and says why.
template <class T>
class [[nodiscard]] Result : public std::expected<T, std::string> {
  using Base = std::expected<T, std::string>;

 public:
  using Base::Base;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}
};

// Shorthand for the error side: `return fail(fmt::format(...));`
inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

}  // namespace telmir
