// Entry point of quorvel-codegen, the command-line batch tool.
#include "frontend/batch_driver.h"

int main(int argc, char** argv) { return batch_main(argc, argv); }
