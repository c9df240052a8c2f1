/*
 * Gathers bytes in one fixed buffer and writes them to the descriptor whole whenever the buffer
 * fills, at flush or at destruction. After the first failed write, nothing more is written.
 */
#include "admin/output.h"

#include "platform/sys_io.h"

#include <cstring>

output_buffer::output_buffer(int fd, size_t capacity) : fd_(fd), buffer_(capacity, '\0') {}

output_buffer::~output_buffer()
{
    (void)flush();
}

void output_buffer::write(std::string_view text)
{
    while (!text.empty()) {
        if (used_ == buffer_.size() && !flush())
            return;
        const size_t part = std::min(text.size(), buffer_.size() - used_);
        std::memcpy(buffer_.data() + used_, text.data(), part);
        used_ += part;
        text.remove_prefix(part);
    }
}

bool output_buffer::flush()
{
    // Once failed, held bytes are discarded, not retried.
    if (used_ > 0 && !failed_ && sys_write_full(fd_, buffer_.data(), used_) < 0)
        failed_ = true;
    used_ = 0;
    return !failed_;
}
