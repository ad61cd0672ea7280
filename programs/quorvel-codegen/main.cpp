// Entry point of quorvel-codegen, the command-line batch tool.
#include "quorvel-codegen/batch_run.h"

int main(int argc, char** argv) { return batch_main(argc, argv); }
