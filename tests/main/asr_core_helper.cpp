// Behaves like the process entry in the launcher mode: under the recogniser's name it
// runs the launcher; under any other name it ends with 99.
#include "main/asr_launcher.h"

int main(int argc, char** argv) {
  if (argc < 1 || !tarnwick::main::IsSpeechRecogniserName(argv[0])) return 99;
  return tarnwick::main::runSherpaASRCore(argc, argv);
}
