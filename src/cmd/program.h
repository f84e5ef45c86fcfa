// The body of the programs that run the engine from a JSON configuration
// file until SIGINT or SIGTERM:  NAME -c FILE
#pragma once

namespace velkor::cmd {

int ProgramMain(const char* name, int argc, char** argv);

}  // namespace velkor::cmd
