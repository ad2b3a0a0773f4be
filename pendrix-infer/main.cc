// pendrix-infer: one command per run; every outcome is a line on standard output and the status.
#include "pendrix-infer/local_model_helper.h"

int main(int argc, char** argv) { return px::infer::LocalModelHelper::main(argc, argv); }
