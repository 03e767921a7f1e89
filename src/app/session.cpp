#include "app/session.h"

#include "app/app.h"
#include "base/files.h"

namespace brae::app {

// Sign-in, the session file and guest sessions are not built yet: the program runs without a
// session, as on a first start before the control plane answered.

std::string credsCachePath() { return (base::DataDir() / "creds.bin").string(); }

void loadSession(App& /*app*/) {}

void saveSession(const App& /*app*/) {}

void startSessionTask(App& /*app*/) {}

}  // namespace brae::app
