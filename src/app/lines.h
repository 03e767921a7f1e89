#pragma once
// The lines the user chooses among, their titles and place names.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace brae::app {

class App;

struct Line {
  std::string id;
  std::string name;
  std::string region;
};

// The client's line list decoded; undecodable text gives an empty list.
std::vector<Line> lines(const App& app);

std::string lineTitle(std::string_view id, std::string_view name, std::string_view region);
std::string regionName(std::string_view code);
std::string placeName(std::string_view id);

// The place of a node: the line's name, else its region name, else placeName of the id.
std::string place(const App& app, std::string_view node_id);

// {id, title} for every line, in the client's order.
nlohmann::json lineList(const App& app);

// Checks the line is in the fleet, remembers it, and switches to it when connected.
base::Error chooseLine(App& app, const std::string& id);

}  // namespace brae::app
