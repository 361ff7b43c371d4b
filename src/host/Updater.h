// The firmware updater's place in the parser. It accepts no package yet.
#pragma once

class CUpdater {
public:
    bool Begin(int) { return false; }
};
