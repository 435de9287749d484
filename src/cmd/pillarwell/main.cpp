// pillarwell: the daemon. Everything but the entry point is in the libraries.
#include "cmd/pillarwell/startup.hpp"

int main(int argc, char** argv) { return pillarwell::cmd::Main(argc, argv); }
