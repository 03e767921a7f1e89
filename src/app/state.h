#pragma once
// The state document that the page polls and a second instance probes.

#include <nlohmann/json.hpp>

namespace brae::app {

class App;

// Builds the document; never fails: unreadable client texts give empty members.
nlohmann::json stateDocument(App& app);

// The headline shown for a state and place.
std::string headline(std::string_view state, std::string_view place);

}  // namespace brae::app
