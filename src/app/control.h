#pragma once
// Requests to the control plane and the token state of the record: one exchange (`send`), an
// exchange with one token renewal and user texts (`call`), and taking on or dropping tokens.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace brae::app {

class App;

// The token answer of the sign-in, registration, refresh and guest endpoints.
struct tokenPair {
  std::string Access;   // "access_token"
  std::string Refresh;  // "refresh_token"
  std::string Name;     // "name": display name or e-mail
};
base::Result<tokenPair> decodeTokenPair(std::string_view body);

// One answer of the control plane.
struct Answer {
  int status = 0;
  std::string body;  // at most kAnswerLimit bytes
};

// Answer bodies are read up to this many bytes.
inline constexpr std::size_t kAnswerLimit = 65536;

// A request body, or none.
using Body = std::optional<nlohmann::ordered_json>;

// The origin every control-plane request uses.
std::string apiBase(const App& app);

// One exchange. An error only when no answer came (its text is for the user) or the request
// could not be built.
base::Result<Answer> send(App& app, std::string_view method, std::string_view path, const Body& body,
                          const std::string& token);

// An exchange that renews a refused token once. The body of a successful answer, or an error
// whose text is meant for the user.
base::Result<std::string> call(App& app, std::string_view method, std::string_view path, const Body& body,
                               const std::string& token);
// As `call`, decoding a non-empty answer into `into` (left as it was when the answer is empty).
base::Error call(App& app, std::string_view method, std::string_view path, const Body& body,
                 const std::string& token, nlohmann::json& into);
base::Error call(App& app, std::string_view method, std::string_view path, const Body& body,
                 const std::string& token, tokenPair& into);

// Renews after `refused` was refused: the token to use now, or empty. One renewal at a time.
std::string renew(App& app, const std::string& refused);
// Obtains a guest session for this machine: its access token, or empty.
std::string guestToken(App& app);

// Takes on a token pair (an empty refresh token or name keeps the old one) and saves it.
void adopt(App& app, const std::string& access, const std::string& refresh, const std::string& name,
           const std::string& kind);
// Drops an expired sign-in and tells the user.
void forget(App& app);
void setNote(App& app, const std::string& text);
// Tells the connection client which token its reports carry.
void reportToken(App& app, const std::string& token);

// The user's text for a control-plane message.
std::string plain(std::string_view message);

}  // namespace brae::app
