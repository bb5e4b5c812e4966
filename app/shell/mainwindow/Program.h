// The program as main runs it, callable from a test program that drives a
// session through the same start-up and end.
#pragma once

#include <functional>

class TfmMain;

// Runs Orvex: the processor check, the application, the main window with the
// workspaces of this build, the message loop until the main window closes,
// and the clean-up. shown (tests) runs once the main window shows, before
// the message loop; an exception it throws ends the start-up as any other.
// Answers the exit status.
int RunOrvex(int argc, char **argv, const std::function<void(TfmMain &)> &shown = {});
