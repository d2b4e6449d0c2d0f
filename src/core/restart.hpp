#pragma once
// A restart ends the program the way a quit does (the main loop ends, every
// area stops and joins its threads, files are closed) and only then runs it
// again, so no transmitter stays keyed and no file is left half written.

#include <functional>
#include <string>
#include <vector>

namespace corvane::restart {

// The shell says how to end its main loop from any thread.
void set_quit(std::function<void()> quit);
// The shell's main loop has returned: nothing more can be answered.
void loop_ended();

// Asks for a restart, ends the main loop and waits until it has ended. False,
// with nothing asked, when no main loop runs.
bool ask_and_wait();
bool asked();

// The program a restart runs in place of this one (an AppImage that an update
// has replaced); by default the restart runs this very program again.
void set_program(std::string path);

// Runs this program, or the one set, again with `args` in place of this
// process; returns only with the failure's text.
std::string run_again(std::vector<std::string> args);

}  // namespace corvane::restart
