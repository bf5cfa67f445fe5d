/*
 * Passes the command line to RunBackend and exits with its status.
 */
#include "main/app.h"

int main(int argc, char** argv) { return tarnwick::main::RunBackend(argc, argv); }
