#include "keysim/RandomSource.h"

#include <cerrno>
#include <random>
#include <sys/random.h>

namespace keysim {

void RandomSource::fill(uint8_t* out, size_t len)
{
    size_t done = 0;
    while (done < len) {
        const ssize_t n = ::getrandom(out + done, len - done, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (done < len) {
        std::random_device rd;
        for (; done < len; ++done)
            out[done] = static_cast<uint8_t>(rd());
    }
}

} // namespace keysim
