/*
 * Hands the command line to run_bridge and exits with its result.
 */
#include "bridge/run_bridge.h"

int main(int argc, char** argv) { return velmorad::bridge::run_bridge(argc, argv); }
