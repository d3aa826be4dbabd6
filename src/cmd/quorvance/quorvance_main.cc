/*
 * Hands the process arguments to Main and returns its status.
 */
#include "cmd/quorvance/cli.h"

int main(int argc, char** argv) { return quorvance::cmd::Main(argc, argv); }
