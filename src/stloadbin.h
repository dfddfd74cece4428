// The STM32 programmer: the bootloader link (AN3155 frames and acknowledge
// waits), reset and boot-mode control by bit-bang, processor identification,
// the flash load, image preparation, and flash erase and write.
#pragma once

#include <cstdint>

#include "d2xx.h"

constexpr std::uint32_t kFlashBase = 0x08000000;
constexpr std::uint32_t kLoadImageSize = 0x10000A;

// Link layer.
int stCheckAck(const char* name);
int stCmdSend(int cmd);
int stAddrSend(std::uint32_t addr);
int ftFlushInbuf();
int stBootModeTrigger();
void debugDump(const char* title, int value, const std::uint8_t* data, int len);

// Reset and boot mode.
extern int inBitBangMode;
int stReset(int bootMode);
int bitBangSendByte(int value, int holdMs);
int FtdiBitBangRelease();

// Identification.
extern int eraseCmdType;
extern std::uint32_t flashLen;
extern std::uint32_t flashPageSize;
int stStatusGet(int cmd);

// Flash load.
int stLoadBinaryFile(const char* path);

// Image preparation.
extern std::uint8_t loadImage[kLoadImageSize];
extern FT_DWORD ftType;
extern FT_DWORD ftID;
extern char FTSerialNumber[256];
extern char FTDescription[256];
void ftGetDeviceInfo();
int stPrepareImage(std::uint32_t n, std::uint32_t* filledLen, std::uint32_t* first,
                   std::uint32_t* last);
// The same over any buffer of capacity bytes (stPrepareImage's is loadImage),
// so that a fuzzer can reach the buffer's end without scanning a megabyte.
int stPrepareBuffer(std::uint8_t* image, std::uint32_t capacity, std::uint32_t n,
                    std::uint32_t* filledLen, std::uint32_t* first, std::uint32_t* last);

// Erase and write.
int stEraseRange(std::uint32_t first, std::uint32_t last);
int stProgram(std::uint32_t address, std::uint32_t length);
