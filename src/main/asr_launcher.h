// The speech-recogniser launcher mode: started as "asr-core" (or "asr-core.exe", any
// letter case) the executable only runs the offline recogniser that lies beside it on
// one audio file and ends with the recogniser's exit status.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::main {

// True when the base name of argv[0] is "asr-core" or "asr-core.exe" in any case.
bool IsSpeechRecogniserName(std::string_view argv0);

// The audio path from the arguments after the program name: the one after the first
// "--audio", else the first argument that is not an option; empty when there is none.
std::string ChooseAudioPath(const std::vector<std::string>& args);

// Replaces this process by the recogniser (same id, group and standard streams), so the
// process ends with the recogniser's own status. Returns only the status of a failure:
// 2 for a usage error, 1 when the recogniser cannot be run or fails the trust check.
int runSherpaASRCore(int argc, char** argv);

}  // namespace tarnwick::main
