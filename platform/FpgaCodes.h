// The requests of the FPGA I/O board's driver (/dev/Xilinx), one name per
// code, for the program and for the FPGA stand-in alike.
#pragma once

enum : unsigned long {
    FPGA_CONFIGURED = 0x8004AF21,   // the bitstream is in: start the board
    FPGA_ENCODER_PERIOD = 0xAF22,   // simulated-encoder period, 0 = the real encoder
    FPGA_TRACK_ARM = 0xAF23,        // 0 on an abort; the session rearms with it
    FPGA_TRACK_NEXT_PART = 0xAF24,
    FPGA_POLL = 0xAF25,             // the main loop's periodic request
    FPGA_READ_SWITCH = 0xAF26,      // argument: switch number 2 or 3
    FPGA_READ_IO = 0xAF30,          // inputs in bits 0-7, present outputs in bits 8-15
    FPGA_READ_OVERTEMP = 0xAF37,
    FPGA_READ_IO_CONFIG = 0xAF38,
    FPGA_READ_TESTKEY = 0xAF39,
    FPGA_WRITE_OUTPUTS = 0xAF50,
    FPGA_STATUS_SET = 0xAF51,       // argument: the status bits to set
    FPGA_TRACK_RESET = 0xAF52,
    FPGA_PITCH_COUNTS = 0xAF53,     // part-pitch or banner-gap counts
    FPGA_WAIT_INPUTS = 0xAF54,      // argument: {u32 pattern, u32 time-out}
    FPGA_AXIS_FAULT = 0xAF55,
    FPGA_USB_LINK = 0xAF55,         // the USB link indicator, one of USB_LINK_*
    FPGA_HW_PHASE = 0xAF56,         // hardware phase, one of HW_PHASE_*
    FPGA_STATUS_CLEAR = 0xAF57,     // argument: the status bits to clear
    FPGA_WRITE_IO_CONFIG = 0xAF58,
    FPGA_TRACK_DISARM = 0xAF59,
    FPGA_WRITE_IOWORD = 0xAF5A,
    FPGA_READ_IRQ_CAUSE = 0xAF5C,
    FPGA_BANNER_INTERVAL = 0xAF5D,
    FPGA_BANNER_INTERVALS = 0xAF5E,
    FPGA_TRACKING_WORD = 0xAF5F,
};

// Arguments of FPGA_HW_PHASE.
enum {
    HW_PHASE_FATAL = 1,        // before a fatal exit and on a fatal servo status
    HW_PHASE_MARK_CLOSED = 2,
    HW_PHASE_START_A = 21,     // first packets of a mark, phase input A
    HW_PHASE_START_B = 22,
    HW_PHASE_COMMIT_RUNNING = 9,   // the firmware update commit runs
    HW_PHASE_COMMIT_DONE = 2,      // the firmware update commit ended
};

// Interrupt causes that FPGA_READ_IRQ_CAUSE answers after SIG_IOCHANGE.
enum {
    FPGA_IRQ_INPUT_CHANGE = 0x100,
    FPGA_IRQ_ABORT_INPUT = 0x200,
};

// Arguments of FPGA_USB_LINK.
enum {
    USB_LINK_NO_SERVER = 0,
    USB_LINK_HOST = 1,       // host traffic flowing
    USB_LINK_NO_HOST = 2,    // server started, the host silent
};
