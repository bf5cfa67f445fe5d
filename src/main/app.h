#pragma once

namespace tarnwick::main {

// The build's version text, written into every log line.
extern const char* const kBuildVersion;

// The whole life of the backend process: start-up in order, serving on the two ports,
// and the orderly shutdown. Returns the exit status.
int RunBackend(int argc, char** argv);

}  // namespace tarnwick::main
