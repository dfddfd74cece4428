// The simulated libusb's own settings, which libusb_set_option and its kin
// set (libusb_library.cc) and the bus reads (libusb_sim.cc).
#pragma once

namespace usbsim {

// False once a program has set LIBUSB_OPTION_NO_DEVICE_DISCOVERY: the device
// list is then empty, as libusb's is.
bool deviceDiscovery();

}  // namespace usbsim
