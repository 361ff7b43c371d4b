// korvanecommserver's entry: command line, start-up, the main loop that
// drives the parsers, and shutdown.
#pragma once

int BridgeMain(int argc, char** argv);
void BridgeSignalHandler(int iSignal);
