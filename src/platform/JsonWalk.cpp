/*
 * Drives nlohmann's SAX parser with MemberWalker, which turns each token into a JsonValue. The
 * caller's callback gets it only when it is the value of an object member, so array elements are
 * not reported. Containers are reported when they open, and their nesting is counted so parsing
 * stops past maxDepth.
 */
#include "platform/JsonWalk.h"

#include <nlohmann/json.hpp>

#include <vector>

namespace platform {
namespace {

// nlohmann's SAX parser keeps its own state in a flat stack, so deep input
// cannot exhaust the call stack; the depth bound keeps that stack small too.
class MemberWalker {
 public:
  using OnMemberFn = std::function<void(const std::string&, const JsonValue&)>;
  MemberWalker(const OnMemberFn& on, size_t maxDepth) : on_(on), maxDepth_(maxDepth) {}

  bool null() { return Value({JsonValue::Kind::Null, {}, 0}); }
  bool boolean(bool v) { return Value({JsonValue::Kind::Boolean, v ? "true" : "false", v ? 1.0L : 0.0L}); }
  bool number_integer(std::int64_t v) {
    return Value({JsonValue::Kind::Integer, std::to_string(v), static_cast<long double>(v)});
  }
  bool number_unsigned(std::uint64_t v) {
    return Value({JsonValue::Kind::Integer, std::to_string(v), static_cast<long double>(v)});
  }
  bool number_float(double v, const std::string& raw) {
    return Value({JsonValue::Kind::Float, raw, static_cast<long double>(v)});
  }
  bool string(std::string& v) { return Value({JsonValue::Kind::String, v, 0}); }
  bool binary(nlohmann::json::binary_t&) { return Value({JsonValue::Kind::Null, {}, 0}); }
  bool start_object(std::size_t) { return Open(JsonValue::Kind::Object); }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) { return Open(JsonValue::Kind::Array); }
  bool end_array() { return Close(); }
  bool key(std::string& name) {
    key_ = name;
    haveKey_ = true;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  bool Value(const JsonValue& v) {
    // haveKey_ is cleared after every value, so array elements that follow a member never reuse
    // its name. An empty callback, as IsBoundedJson passes, reports nothing.
    if (haveKey_ && on_) on_(key_, v);
    haveKey_ = false;
    return true;
  }
  bool Open(JsonValue::Kind kind) {
    // Nesting is counted before reporting: with maxDepth 64, the 64th nested container is accepted
    // and the 65th makes sax_parse stop and return false.
    if (++depth_ > maxDepth_) return false;
    return Value({kind, {}, 0});
  }
  bool Close() {
    --depth_;
    haveKey_ = false;
    return true;
  }

  // Only a reference, so the walker must not outlive the callback; WalkJsonMembers keeps both
  // alive for the whole parse.
  const OnMemberFn& on_;
  size_t maxDepth_;
  size_t depth_ = 0;
  std::string key_;
  bool haveKey_ = false;
};

}  // namespace

bool WalkJsonMembers(std::string_view text,
                     const std::function<void(const std::string& name, const JsonValue& value)>& OnMember,
                     size_t maxDepth, size_t maxBytes) {
  // The size bound is checked before any parsing, so an oversized text reports no members at all.
  if (text.size() > maxBytes) return false;
  MemberWalker walker(OnMember, maxDepth);
  try {
    return nlohmann::json::sax_parse(text, &walker);
  } catch (const std::exception&) {
    return false;  // an input the parser gives up on rather than reporting
  }
}

bool IsBoundedJson(std::string_view text, size_t maxDepth, size_t maxBytes) {
  return WalkJsonMembers(text, {}, maxDepth, maxBytes);
}

}  // namespace platform
