// velkor: runs the engine from a JSON configuration file until SIGINT or
// SIGTERM. The engine logs to standard error unless the file's "log"
// section says otherwise.
//   velkor -c FILE
#include "cmd/program.h"

int main(int argc, char** argv) { return velkor::cmd::ProgramMain(argc, argv); }
