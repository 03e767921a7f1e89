#include "core/check.h"

#include <algorithm>

#include "base/addr.h"
#include "base/format.h"

namespace brae::core {

MemberCheck::MemberCheck(const nlohmann::json& object, std::string path)
    : object_(object), path_(std::move(path)) {}

std::string MemberCheck::pathOf(std::string_view name) const {
  if (path_.empty()) return std::string(name);
  return path_ + "." + std::string(name);
}

void MemberCheck::fail(std::string_view name, std::string_view reason) {
  if (error_) return;
  error_ = base::Error(pathOf(name) + ": " + std::string(reason));
}

const nlohmann::json* MemberCheck::find(std::string_view name, Presence presence) {
  if (error_) return nullptr;
  const auto it = object_.find(name);
  if (it == object_.end()) {
    if (presence != Presence::optional) fail(name, "missing");
    return nullptr;
  }
  return &*it;
}

MemberCheck& MemberCheck::Only(std::initializer_list<std::string_view> names) {
  if (error_) return *this;
  for (const auto& [key, value] : object_.items()) {
    if (std::find(names.begin(), names.end(), key) == names.end()) {
      fail(key, "unknown member");
      break;
    }
  }
  return *this;
}

MemberCheck& MemberCheck::String(std::string_view name, Presence presence) {
  const auto* member = find(name, presence);
  if (member == nullptr) return *this;
  if (!member->is_string()) {
    fail(name, "must be a string");
  } else if (presence == Presence::nonEmpty && member->get_ref<const std::string&>().empty()) {
    fail(name, "must not be empty");
  }
  return *this;
}

MemberCheck& MemberCheck::OneOf(std::string_view name, Presence presence,
                                std::initializer_list<std::string_view> allowed) {
  const auto* member = find(name, presence);
  if (member == nullptr) return *this;
  if (member->is_string() && std::find(allowed.begin(), allowed.end(),
                                       member->get_ref<const std::string&>()) != allowed.end()) {
    return *this;
  }
  std::string choices;
  for (const auto& choice : allowed) {
    if (!choices.empty()) choices += ", ";
    choices += base::Quote(choice);
  }
  fail(name, "must be one of " + choices);
  return *this;
}

MemberCheck& MemberCheck::Bool(std::string_view name, Presence presence) {
  const auto* member = find(name, presence);
  if (member != nullptr && !member->is_boolean()) fail(name, "must be true or false");
  return *this;
}

MemberCheck& MemberCheck::True(std::string_view name, Presence presence) {
  const auto* member = find(name, presence);
  if (member != nullptr && !(member->is_boolean() && member->get<bool>())) {
    fail(name, "must be true");
  }
  return *this;
}

MemberCheck& MemberCheck::Port(std::string_view name, Presence presence, bool allowZero) {
  const auto* member = find(name, presence);
  if (member == nullptr) return *this;
  const int lowest = allowZero ? 0 : 1;
  const bool whole = member->is_number_integer();
  const auto value = whole ? member->get<std::int64_t>() : -1;
  if (!whole || value < lowest || value > 65535) {
    fail(name, base::Sprintf("must be %d..65535", lowest));
  }
  return *this;
}

MemberCheck& MemberCheck::Strings(std::string_view name, Presence presence) {
  const auto* member = find(name, presence);
  if (member == nullptr) return *this;
  const bool texts = member->is_array() && std::all_of(member->begin(), member->end(),
                                                       [](const auto& v) { return v.is_string(); });
  if (!texts) {
    fail(name, "must be a list of strings");
  } else if (presence == Presence::nonEmpty && member->empty()) {
    fail(name, "must not be empty");
  }
  return *this;
}

MemberCheck& MemberCheck::Object(std::string_view name, Presence presence,
                                 const std::function<void(MemberCheck&)>& inner) {
  const auto* member = find(name, presence);
  if (member == nullptr) return *this;
  if (!member->is_object()) {
    fail(name, "must be an object");
    return *this;
  }
  MemberCheck nested(*member, pathOf(name));
  inner(nested);
  if (nested.error()) error_ = nested.error();
  return *this;
}

MemberCheck& MemberCheck::Satisfies(std::string_view name,
                                    const std::function<std::string(const nlohmann::json&)>& test) {
  const auto* member = find(name, Presence::optional);
  if (member == nullptr) return *this;
  if (const std::string reason = test(*member); !reason.empty()) fail(name, reason);
  return *this;
}

std::string listenProblem(const nlohmann::json& value, bool loopbackOnly) {
  if (!value.is_string()) return "must be a string";
  const auto ip = base::IP::Parse(value.get_ref<const std::string&>());
  if (!ip) return "must be an IP address";
  if (loopbackOnly && !ip->IsLoopback()) return "must be a loopback address";
  return {};
}

}  // namespace brae::core
