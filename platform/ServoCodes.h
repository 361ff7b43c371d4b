// The requests and modes of the servo board's driver (/dev/servo), for the
// servo link and for the servo stand-in alike.
#pragma once

enum : unsigned long {
    SERVO_IOCTL_MODE = 0x8004AF02,
    SERVO_IOCTL_MAX_IMAGE = 0xC004AF05,
    SERVO_IOCTL_RESET = 0x8004AF06,
    SERVO_IOCTL_RUN = 0x8004AF07,
    SERVO_IOCTL_READY = 0x8004AF08,
    SERVO_IOCTL_STATUS = 0x8004AF09,
};
enum {
    SERVO_MODE_OPEN = 641,
    SERVO_MODE_IMAGE = 0x7004081,
    SERVO_MODE_RUNNING = 640,
};
