#pragma once
// What the executable does before anything else: its arguments as UTF-8, and on Windows the console of the
// command line that started it.
#include <string>
#include <vector>

namespace zd {

// The arguments after the program's name, as UTF-8. On Windows they come from the wide command line: argv holds
// them in the ANSI code page, which cannot carry every file name.
std::vector<std::string> program_arguments(int argc, char** argv);

// A Windows program (no console of its own) started from a command prompt writes its output there: standard
// output and error that the starter did not redirect go to the parent's console. Elsewhere nothing to do.
void attach_parent_console();

}  // namespace zd
