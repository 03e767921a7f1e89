#pragma once
// The account view of the state document.

#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace brae::app {

class App;

// The client's account view with the control plane's last account answer laid over it.
nlohmann::json mergedAccount(std::string_view client_account, std::string_view server_account);

// Fetches the account from the control plane when signed in.
void refreshAccount(App& app);
// Starts one background refresh when the last one is more than 15 s old.
void refreshIfStale(App& app);

}  // namespace brae::app
