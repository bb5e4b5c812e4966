// The program's entry point.
#include "Program.h"

int main(int argc, char **argv) { return RunOrvex(argc, argv); }
