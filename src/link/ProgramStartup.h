// Start-up steps that the marking and the tuning program share on the
// target: the process-id file and loading the FPGA bitstream.
#pragma once

// Creates or truncates "/var/run/<program>.pid" with the decimal process id,
// no line end; false when it cannot be written.
bool WritePidFile(const char* pszProgram);
// Whether /proc/<pid>/comm names the program: a pid file outlives its
// process, and the number may since belong to another one.
bool IsProcessNamed(int pid, const char* pszProgram);
// Ends the program when /dev/Xilinx is not open.
bool ConfigureXilinx(const char* pszPath);
// Tries both bitstreams in up to three passes; false when none loaded.
bool ConfigureFpga();
