// Start-up steps that the marking and the tuning program share on the
// target: the process-id file, loading the FPGA bitstream, and the boot
// environment's repair.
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
// A boot block that a cut tore goes back to its good copy, so the boot
// loader reads the head's own environment again. With no sound copy the
// flash is neither read nor written. Runs beside the removal of the
// temporaries a cut left.
void RestoreBootEnvironment();
