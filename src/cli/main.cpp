// tessarine-cli: converts audio files and folders from the terminal.
#include "cli/run.h"

int main(int argc, char** argv) { return tessarine::cli::run_program(argc, argv); }
