// The process's peak resident size, as benchmarks report it: the high-water mark of
// /proc/self/status, which a benchmark resets before the run it measures.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>

namespace tarnwick::bench {

inline double peakResidentMB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return -1;
}

// Sets the high-water mark back to the current resident size.
inline void resetPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace tarnwick::bench
