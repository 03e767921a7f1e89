#include "base/error.h"

namespace brae::base {

struct Error::Node {
  std::string text;
  Error cause;
};

Error::Error(std::string text)
    : node_(std::make_shared<const Node>(Node{std::move(text), Error{}})) {}

Error Error::Wrap(std::string text, Error cause) {
  Error wrapped;
  wrapped.node_ = std::make_shared<const Node>(Node{std::move(text), std::move(cause)});
  return wrapped;
}

const std::string& Error::Text() const {
  static const std::string kEmpty;
  return node_ ? node_->text : kEmpty;
}

Error Error::Cause() const { return node_ ? node_->cause : Error{}; }

// An empty target never matches: success is not an error to look for, so Is(x, {}) and
// Is({}, {}) are both false.
bool Is(const Error& err, const Error& target) {
  if (!target) return false;
  for (Error current = err; current; current = current.Cause()) {
    if (current.SameAs(target)) return true;
  }
  return false;
}

}  // namespace brae::base
