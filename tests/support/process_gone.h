// Waiting for a process the test does not own (a grandchild of a killed child) to end.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace tarnwick::testing {

// True once the process is gone, or a zombie waiting for its new parent to reap it;
// false when it still runs after the timeout.
inline bool ProcessGone(pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(1)) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (::kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace tarnwick::testing
