// The desktop program's run function: session id, the application's plug-ins, commands, hooks
// and context, then the front end's loop until the program ends. Gives the exit code: 0, 1 when
// the process tree could not be ended at exit, 101 when the application could not be built.
#pragma once

namespace vexora_studio {

int run(int argc, char** argv);

}  // namespace vexora_studio
