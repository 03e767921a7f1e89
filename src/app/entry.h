#pragma once

namespace brae::app {

// The process entry: start-up, the control server, the tray loop and shutdown.
int Main(int argc, char** argv);

}  // namespace brae::app
