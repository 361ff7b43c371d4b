// korvanecommserver: joins one Modbus TCP or text-protocol peer to the
// marking program.
#include "BridgeMain.h"

int main(int argc, char** argv) { return BridgeMain(argc, argv); }
