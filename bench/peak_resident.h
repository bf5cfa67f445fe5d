// Resident sizes as the benchmarks report them, read from /proc/<pid>/status: the
// high-water mark (VmHWM), which a benchmark resets before the run it measures, and the
// current size (VmRSS).
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace tarnwick::bench {

// The field of /proc/<pid>/status ("self" for this process) in KiB; 0 when it cannot be read.
inline long statusKiB(const std::string& pid, std::string_view field) {
  std::ifstream in("/proc/" + pid + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
  }
  return 0;
}

// The peak resident size of another process (an engine helper, say) in KiB.
inline long peakResidentKiB(int pid) { return statusKiB(std::to_string(pid), "VmHWM"); }
// This process's peak and current resident sizes in MiB.
inline double peakResidentMB() { return statusKiB("self", "VmHWM") / 1024.0; }
inline double residentMB() { return statusKiB("self", "VmRSS") / 1024.0; }

// Sets the high-water mark back to the current resident size.
inline void resetPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace tarnwick::bench
