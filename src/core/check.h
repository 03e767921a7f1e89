#pragma once
// Checking one configuration object member by member. Errors name the member by its path
// inside the object ("tls.alpn: must be a list of strings"); the first problem wins.

#include <functional>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brae::core {

enum class Presence {
  optional,  // may be absent
  required,  // must be present
  nonEmpty,  // must be present and, for texts and lists, not empty
};

class MemberCheck {
 public:
  // `path` is the object's own path ("tls"); empty for the object a check starts from.
  explicit MemberCheck(const nlohmann::json& object, std::string path = {});

  // Any member not named here is an error.
  MemberCheck& Only(std::initializer_list<std::string_view> names);
  MemberCheck& String(std::string_view name, Presence presence);
  // A text that must be one of `allowed`.
  MemberCheck& OneOf(std::string_view name, Presence presence,
                     std::initializer_list<std::string_view> allowed);
  MemberCheck& Bool(std::string_view name, Presence presence);
  // A boolean that, when present, must be true.
  MemberCheck& True(std::string_view name, Presence presence);
  // A port number: 1..65535, or 0..65535 with `allowZero`.
  MemberCheck& Port(std::string_view name, Presence presence, bool allowZero = false);
  MemberCheck& Strings(std::string_view name, Presence presence);
  // A nested object, checked by `inner` with its own path.
  MemberCheck& Object(std::string_view name, Presence presence,
                      const std::function<void(MemberCheck&)>& inner);
  // A present member passes `test`, which returns the reason it fails or an empty text.
  MemberCheck& Satisfies(std::string_view name,
                         const std::function<std::string(const nlohmann::json&)>& test);

  const base::Error& error() const { return error_; }

 private:
  // The member when present and no error is recorded yet; records "missing" when required.
  const nlohmann::json* find(std::string_view name, Presence presence);
  void fail(std::string_view name, std::string_view reason);
  std::string pathOf(std::string_view name) const;

  const nlohmann::json& object_;
  const std::string path_;
  base::Error error_;
};

// An IP literal, the member "listen" of inbounds; `loopbackOnly` refuses other addresses.
std::string listenProblem(const nlohmann::json& value, bool loopbackOnly);

}  // namespace brae::core
