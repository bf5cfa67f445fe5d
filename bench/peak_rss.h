// The peak resident size of a process, as the benchmarks report it.
#pragma once

#include <fstream>
#include <string>

namespace tarnwick::bench {

// VmHWM of /proc/<pid>/status in KiB; 0 when it cannot be read.
inline long peakResidentKiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

}  // namespace tarnwick::bench
