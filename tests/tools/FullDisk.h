// A small file system of its own over a folder of the test's root, in a
// mount namespace that only this test process and the programs it starts
// share, so a test can fill it and see what ENOSPC does. Needs root.
#pragma once

#include <string>

class CFullDisk {
public:
    CFullDisk() = default;
    ~CFullDisk();

    // Mounts a tmpfs of the given size over hostFolder (what it held is
    // hidden until the unmount). false, with the reason, where mounts
    // cannot be made.
    bool Mount(const std::string& hostFolder, size_t bytes, std::string* pWhy);
    // Takes every free byte; true once a write met ENOSPC.
    bool Fill();
    // Gives the space back.
    void Free();

private:
    CFullDisk(const CFullDisk&) = delete;
    CFullDisk& operator=(const CFullDisk&) = delete;
    std::string m_strFolder;
};
