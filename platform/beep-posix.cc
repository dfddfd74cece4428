// The terminal's bell; the caller waits for the beep's duration as it would
// for a tone.
#include "beep.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

void beep(std::uint32_t /*frequencyHz*/, std::uint32_t durationMs) {
    int fd = open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
        (void)!write(fd, "\a", 1);
        close(fd);
    }
    timespec left{static_cast<time_t>(durationMs / 1000),
                  static_cast<long>(durationMs % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}
