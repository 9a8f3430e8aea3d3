#pragma once
// Reading JSON that comes from outside (cloud servers, files) without
// trusting it: the text is walked as a stream of tokens, in document order,
// never built into a tree and never recursed into, and refused when it is
// larger or nested deeper than the bounds.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace platform {

constexpr size_t kJsonMaxDepth = 64;
constexpr size_t kJsonMaxBytes = 1 << 20;

// The value of one member, as read.
struct JsonValue {
  enum class Kind { String, Integer, Float, Boolean, Null, Object, Array };
  Kind kind = Kind::Null;
  std::string text;      // strings as they are, numbers as written, true or false; empty otherwise
  long double number = 0;  // integers and floats
  bool Scalar() const { return kind != Kind::Object && kind != Kind::Array; }
};

// Calls OnMember for every member of every object at any depth, in document
// order; for a member whose value is an object or array, before its content.
// False when the text is not JSON as a whole or breaks a bound; members seen
// up to that point have been reported all the same.
bool WalkJsonMembers(std::string_view text,
                     const std::function<void(const std::string& name, const JsonValue& value)>& OnMember,
                     size_t maxDepth = kJsonMaxDepth, size_t maxBytes = kJsonMaxBytes);

// Whether the text is JSON within the bounds.
bool IsBoundedJson(std::string_view text, size_t maxDepth = kJsonMaxDepth, size_t maxBytes = kJsonMaxBytes);

}  // namespace platform
