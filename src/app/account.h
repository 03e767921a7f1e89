#pragma once
// The account view of the state document, and the account, referral and billing actions that
// the page relays to the control plane.

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace brae::app {

class App;

// The client's account view with the control plane's last account answer laid over it.
nlohmann::json mergedAccount(std::string_view client_account, std::string_view server_account);

// Fetches the account from the control plane when signed in; a failure keeps the old view.
void refreshAccount(App& app);
// Starts one background refresh when the last one is more than 15 s old; never two at once.
void refreshIfStale(App& app);

// Route handlers.
void bind(App& app, const httplib::Request& req, httplib::Response& res);
void emailCode(App& app, const httplib::Request& req, httplib::Response& res);
void acceptInvite(App& app, const httplib::Request& req, httplib::Response& res);
void redeem(App& app, const httplib::Request& req, httplib::Response& res);
void withdraw(App& app, const httplib::Request& req, httplib::Response& res);
void offer(App& app, const httplib::Request& req, httplib::Response& res);
void checkout(App& app, const httplib::Request& req, httplib::Response& res);
void syncPay(App& app, const httplib::Request& req, httplib::Response& res);
void confirm(App& app, const httplib::Request& req, httplib::Response& res);
void qrCode(App& app, const httplib::Request& req, httplib::Response& res);

// The SVG picture of `text` as a QR code (level M); empty when it cannot be encoded.
std::string qrSVG(const std::string& text);

// Whether a payment page may be opened: an http or https URL with a host.
bool openablePage(const std::string& url);

}  // namespace brae::app
