// Entry point of the quorvel program.
#include <iostream>

#include "quorvel/commands.h"

int main(int argc, char** argv) { return quorvel_main(argc, argv, std::cin, std::cout, std::cerr); }
