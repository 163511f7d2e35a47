#include "core/run_bridge.h"

int main(int argc, char** argv) { return velmorad::core::run_bridge(argc, argv); }
