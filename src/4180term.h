// The product: entry point, option help, default device list and the hooks
// that give this product's control keys their actions.
#pragma once

[[noreturn]] void usage();

int extStart();
int extReceivingByte(char byte);
int extSendingByte(int key);
