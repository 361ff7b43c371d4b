// The requests of the USB device driver (/dev/usb_main), one name per code,
// for the program and for the USB stand-in alike.
#pragma once

enum : unsigned long {
    USB_HOST_REQUEST = 0xAE21,  // argument: one of USB_REQ_*
};

// Arguments of USB_HOST_REQUEST.
enum {
    USB_REQ_STATE = 0,        // non-zero: the link is taken, no probe
    USB_REQ_PROBE = 1,        // non-zero: a USB host is there
    USB_REQ_FATAL_STOP = -1,  // the server stops after a fatal servo error
};
