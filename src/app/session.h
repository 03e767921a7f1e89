#pragma once
// The saved session and the background task that keeps it fresh.

#include <string>

namespace brae::app {

class App;

// Path of the sealed fleet cache in the data directory.
std::string credsCachePath();
// Reads "session.json" into the record.
void loadSession(App& app);
// Writes the record's session to "session.json".
void saveSession(const App& app);
// Reports the device and refreshes the account when signed in, else signs in as a guest; then
// keeps the session fresh until the program ends.
void startSessionTask(App& app);

}  // namespace brae::app
